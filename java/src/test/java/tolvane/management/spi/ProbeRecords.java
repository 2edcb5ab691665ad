package tolvane.management.spi;

import java.io.PrintStream;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.LogRecord;
import java.util.stream.Stream;
import tolvane.testing.RecordingHandler;

/**
 * The records of the two loggers of libinheritedchannels, in this JVM or
 * printed by a child JVM, and the message sequences the tests expect.
 */
final class ProbeRecords implements AutoCloseable {
    static final String IMPL_LOGGER = "tolvane.management.spi.InheritedChannelsImpl";
    static final String NET_LOGGER = "tolvane.management.spi.NetworkUtils";
    static final String IMPL_LABEL = "Java_tolvane_management_spi_InheritedChannelsImpl_inheritedChannel";
    static final String NET_LABEL = "Java_tolvane_management_spi_NetworkUtils_getJavaNioChannelsSocketChannelImplObj";
    static final int FINER = 400;
    static final int FINE = 500;

    static final String CHECKING = "Checking to see if passed in FD is a ServerSocket";
    static final String FOUND = "ServerSocket found -- Setting up ServerSocketChannelImpl";
    static final String SETUP_COMPLETE = "ServerSocketChannelImpl setup complete";
    static final String CLASS_MISSING = "channelClass == null, ServerSocketChannel setup failed";
    static final String OBJECT_MISSING = "channelObject == null, ServerSocketChannel setup failed";
    static final String INETD = "Tolvane InheritedChannels does not support already created sockets (inetd style)"
            + " -- returning NULL";
    static final String UDP = "Tolvane InheritedChannels does not support UDP datagram connections (inetd style)"
            + " -- returning NULL";

    static final String NOT_LISTENING_PREFIX = "Tolvane InheritedChannels does not support a stream socket that is"
            + " not listening";

    static String notListening(int fd, int localPort) {
        return NOT_LISTENING_PREFIX + " (fd " + fd + ", local port " + localPort + ") -- returning NULL";
    }

    static final String BUILDING = "Building up FileDescriptor Object and creating Channel";
    static final String LOOKING = "Looking for Velmor / Windows specific FileDescriptor fields, to set them for IPV4"
            + " support";
    static final String FD2_MISSING = "fd2Field not found -- clearing NoSuchFieldError";
    static final String BOUNDFD_MISSING = "boundfdField not found -- clearing NoSuchFieldError";
    static final String INUSE_MISSING = "inuseField not found -- clearing NoSuchFieldError";
    static final String FIELDS_FOUND = "Found Velmor / Windows specific FileDescriptor fields : setting up so IPV6"
            + " will be ignored";
    static final String TRY_ALTERNATE = "Creation of new Channel failed - trying alternate constructor";
    static final String TRY_FAMILY = "Alternate constructor not found -- creating Channel with ProtocolFamily"
            + " constructor";
    static final String ALTERNATE_MISSING = "Creation of new Channel failed with alternate constructor as well";
    static final String CONSTRUCTED = "Creation of new FileDescriptor and Channel complete";

    /** What this JDK's runtime gives for a listening socket: no extra fields, the ProtocolFamily constructor. */
    static final List<String> NET_ON_THIS_RUNTIME = net(TRY_ALTERNATE, TRY_FAMILY, CONSTRUCTED);

    /** One record as the tests compare it. */
    record Rec(String logger, int level, String label, String message) {
        static Rec of(LogRecord r) {
            return new Rec(r.getLoggerName(), r.getLevel().intValue(), r.getSourceMethodName(), r.getMessage());
        }
    }

    private final RecordingHandler impl = new RecordingHandler(IMPL_LOGGER);
    private final RecordingHandler net = new RecordingHandler(NET_LOGGER);

    /** The NetworkUtils lines of a runtime without the extra fields, then {@code tail}. */
    static List<String> net(String... tail) {
        return Stream.concat(Stream.of(BUILDING, LOOKING, FD2_MISSING, BOUNDFD_MISSING, INUSE_MISSING),
                Stream.of(tail)).toList();
    }

    List<Rec> impl() {
        return impl.records().stream().map(Rec::of).toList();
    }

    List<Rec> net() {
        return net.records().stream().map(Rec::of).toList();
    }

    void clear() {
        impl.clear();
        net.clear();
    }

    /** Prints the records for a parent test to read back with {@link #parse}. */
    void print(PrintStream out) {
        for (Rec r : Stream.concat(impl().stream(), net().stream()).toList()) {
            out.println("RECORD|" + r.logger() + "|" + r.level() + "|" + r.label() + "|" + r.message());
        }
        out.flush();
    }

    static List<Rec> parse(String output) {
        List<Rec> out = new ArrayList<>();
        for (String line : output.split("\n")) {
            int at = line.indexOf("RECORD|");
            if (at < 0) {
                continue;
            }
            String[] f = line.substring(at).split("\\|", 5);
            out.add(new Rec(f[1], Integer.parseInt(f[2]), f[3], f[4]));
        }
        return out;
    }

    static List<Rec> of(List<Rec> records, String logger) {
        return records.stream().filter(r -> r.logger().equals(logger)).toList();
    }

    static List<String> messages(List<Rec> records) {
        return records.stream().map(Rec::message).toList();
    }

    /**
     * The records of the probe with the given messages, every one at FINER
     * except the two set-up failures and the refusal of a socket that does not
     * listen, at FINE.
     */
    static List<Rec> implRecords(List<String> messages) {
        return messages.stream().map(m -> new Rec(IMPL_LOGGER,
                m.equals(CLASS_MISSING) || m.equals(OBJECT_MISSING) || m.startsWith(NOT_LISTENING_PREFIX) ? FINE
                        : FINER, IMPL_LABEL, m)).toList();
    }

    /** The records of the construction with the given messages, all at FINER. */
    static List<Rec> netRecords(List<String> messages) {
        return messages.stream().map(m -> new Rec(NET_LOGGER, FINER, NET_LABEL, m)).toList();
    }

    @Override
    public void close() {
        impl.close();
        net.close();
    }
}
