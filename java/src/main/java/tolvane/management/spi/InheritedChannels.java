package tolvane.management.spi;

import java.io.IOException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.spi.SelectorProvider;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.logging.Level;
import java.util.logging.Logger;
import tolvane.management.nativ.process.NativeLibraries;

/**
 * The listening sockets that a service manager passed to the server by socket
 * activation: systemd's socket units ({@code Accept=no}), its
 * {@code systemd-socket-activate}, or any supervisor that keeps the server's
 * listeners open across restarts and passes them on the same way.
 *
 * <p>The protocol: the listeners are descriptors 3, 4, ... of the process;
 * {@code LISTEN_PID} holds the id of the process they are meant for,
 * {@code LISTEN_FDS} their number and {@code LISTEN_FDNAMES} (optional) their
 * names, separated by colons. {@link #fromEnvironment()} reads and checks the
 * three variables, makes every descriptor they describe close-on-exec, removes
 * the variables from the process's environment, and turns each listening
 * stream socket into a {@link ServerSocketChannel}: IPv4 and IPv6 TCP
 * listeners through the probe of {@link InheritedChannelsImpl}, Unix-domain
 * listeners as Unix-domain channels of the runtime (whose
 * {@link ServerSocketChannel#accept()} gives channels with
 * {@link java.net.UnixDomainSocketAddress} peers).
 *
 * <p>The first call does the work; every later call returns the same
 * channels, also in another thread. No call throws for anything the
 * environment or the descriptors hold: what cannot be taken is left out, and
 * the reason is logged at level FINE to the logger
 * {@code tolvane.management.spi.InheritedChannels} (the construction of each
 * channel is logged at FINER to the loggers of {@link InheritedChannelsImpl}).
 * In particular:
 * <ul>
 * <li>no {@code LISTEN_PID}, a {@code LISTEN_PID} that is not this process, no
 *     {@code LISTEN_FDS}, or a malformed variable (not a decimal number, a name
 *     list whose length differs from the count, an empty name, a name longer
 *     than 255 characters or with a control or non-ASCII character) gives no
 *     channel at all;</li>
 * <li>a descriptor that is not open, not a socket, a datagram or sequenced
 *     packet socket, a stream socket that does not listen, or a socket of
 *     another family or protocol is refused by name and left open; it is
 *     close-on-exec all the same;</li>
 * <li>without {@code LISTEN_FDNAMES} every descriptor is named
 *     {@code "unknown"}, as the service manager's own library names them.</li>
 * </ul>
 * Once {@code LISTEN_PID} names this process and {@code LISTEN_FDS} is a
 * count, every descriptor it counts is made close-on-exec, even when the
 * names turn out to be malformed: they are this process's in any case.
 *
 * <p>The variables are removed from the C environment of the process (as
 * {@code sd_listen_fds(1)} does), so no program the server starts, through
 * this library or any native code, receives them. {@link System#getenv()} is
 * a copy that the JVM made when it started: it still shows them, and so do
 * the environments of children started with {@link ProcessBuilder}, which
 * copies it. Such a child ignores them ({@code LISTEN_PID} names another
 * process) and inherits none of the descriptors. Call this early, before
 * other threads read the C environment: removing variables while another
 * thread reads the environment is not safe in the C library.
 *
 * <p>A channel owns its descriptor: closing it closes the descriptor. While it
 * is open, {@link InheritedChannelsImpl#inheritedServerSocketChannel(int)}
 * returns this same channel for a TCP listener's descriptor.
 */
public final class InheritedChannels {
    static {
        NativeLibraries.loadInheritedChannels();
    }

    /** The logger of the decisions and refusals of {@link #fromEnvironment()}. */
    public static final String LOGGER_NAME = "tolvane.management.spi.InheritedChannels";

    /** The name of every descriptor when {@code LISTEN_FDNAMES} is not set. */
    public static final String UNKNOWN_NAME = "unknown";

    /** The first descriptor of the protocol. */
    static final int FIRST_DESCRIPTOR = 3;

    /** The longest name the protocol allows. */
    private static final int MAX_NAME_LENGTH = 255;

    /** The kernel's default ceiling on descriptor numbers, where it cannot be read. */
    private static final long DEFAULT_NR_OPEN = 1 << 20;

    /**
     * One listener taken over: its name from {@code LISTEN_FDNAMES}, its
     * descriptor number and its channel.
     *
     * @param name the listener's name, {@code "unknown"} when the environment names none
     * @param descriptor the descriptor the channel works on
     * @param channel the channel, owner of the descriptor
     */
    public record Listener(String name, int descriptor, ServerSocketChannel channel) {}

    /** What the natives report about a descriptor (the numbers are the native's). */
    enum Outcome {
        LISTENING_TCP, LISTENING_UNIX, NOT_OPEN, CLOSE_ON_EXEC_FAILED, NOT_A_SOCKET, NOT_STREAM, NOT_LISTENING,
        OTHER_FAMILY, OTHER_PROTOCOL
    }

    private static final Logger LOG = Logger.getLogger(LOGGER_NAME);

    private static List<Listener> listeners;
    private static Map<String, ServerSocketChannel> byName;

    private InheritedChannels() {}

    /**
     * The listeners passed to this process, by name, in descriptor order. When
     * several descriptors have one name (a socket unit's listeners all carry
     * the unit's name unless each is given its own), the first is in the map
     * and all are in {@link #listeners()}.
     *
     * @return an unmodifiable map of name to channel; empty when the process
     *         was not socket-activated or nothing could be taken
     */
    public static synchronized Map<String, ServerSocketChannel> fromEnvironment() {
        take();
        return byName;
    }

    /**
     * Every listener passed to this process, in descriptor order, names that
     * occur more than once included; the same channels as
     * {@link #fromEnvironment()}.
     *
     * @return an unmodifiable list, empty when nothing was taken
     */
    public static synchronized List<Listener> listeners() {
        take();
        return listeners;
    }

    private static void take() {
        if (listeners != null) {
            return;
        }
        byte[][] values = takeEnvironment();
        listeners = List.of();
        byName = Map.of();
        String pid = text(values[0]);
        String fds = text(values[1]);
        String names = text(values[2]);

        long self = ProcessHandle.current().pid();
        if (pid == null) {
            fine("LISTEN_PID is not set -- no inherited listeners");
            return;
        }
        long target = decimal(pid, Long.MAX_VALUE);
        if (target <= 0) {
            fine("LISTEN_PID " + quoted(pid) + " is not a process id -- no inherited listeners");
            return;
        }
        if (target != self) {
            fine("LISTEN_PID " + target + " is another process, not this one (" + self
                    + ") -- no inherited listeners");
            return;
        }
        if (fds == null) {
            fine("LISTEN_FDS is not set -- no inherited listeners");
            return;
        }
        // No descriptor can be at or above the kernel's ceiling: a larger count is not a count.
        long count = decimal(fds, nrOpen() - FIRST_DESCRIPTOR);
        if (count < 0) {
            fine("LISTEN_FDS " + quoted(fds) + " is not a number of descriptors -- no inherited listeners");
            return;
        }
        if (count == 0) {
            fine("LISTEN_FDS is 0 -- no inherited listeners");
            return;
        }
        int n = (int) count;
        // Every descriptor of the protocol is this process's: none may reach a
        // child, whether or not it becomes a channel.
        int[][] kinds = new int[n][];
        for (int i = 0; i < n; i++) {
            kinds[i] = takeDescriptor(FIRST_DESCRIPTOR + i);
        }
        List<String> named = names(names, n);
        if (named == null) {
            return;
        }

        List<Listener> taken = new ArrayList<>();
        Map<String, ServerSocketChannel> map = new LinkedHashMap<>();
        Map<String, Integer> firstOfName = new LinkedHashMap<>();
        for (int i = 0; i < n; i++) {
            int fd = FIRST_DESCRIPTOR + i;
            String name = named.get(i);
            ServerSocketChannel channel = channel(fd, name, kinds[i]);
            if (channel == null) {
                continue;
            }
            taken.add(new Listener(name, fd, channel));
            Integer first = firstOfName.putIfAbsent(name, fd);
            if (first == null) {
                map.put(name, channel);
            } else {
                fine("FD " + fd + " " + quoted(name) + " has the name of FD " + first
                        + ": it is in listeners() only");
            }
        }
        listeners = List.copyOf(taken);
        byName = Collections.unmodifiableMap(map);
    }

    /** The channel for one descriptor, or null after a record naming it and the reason. */
    private static ServerSocketChannel channel(int fd, String name, int[] kind) {
        Outcome outcome = Outcome.values()[kind[0]];
        int detail = kind[1];
        String which = "FD " + fd + " " + quoted(name);
        ServerSocketChannel channel;
        switch (outcome) {
            case LISTENING_TCP:
                channel = InheritedChannelsImpl.inheritedServerSocketChannel(fd);
                break;
            case LISTENING_UNIX:
                channel = unixChannel(SelectorProvider.provider(), fd);
                break;
            default:
                fine(which + " " + refusal(outcome, detail) + " -- refused, left open");
                return null;
        }
        if (channel == null) {
            fine(which + " is a listening " + (outcome == Outcome.LISTENING_TCP ? "TCP" : "Unix-domain")
                    + " socket, but no channel could be set up (see the FINER records) -- refused, left open");
            return null;
        }
        LOG.logp(Level.FINER, InheritedChannels.class.getName(), "fromEnvironment",
                which + " taken: listening " + (outcome == Outcome.LISTENING_TCP ? "TCP" : "Unix-domain") + " socket");
        return channel;
    }

    /** Why a descriptor is not a listener that can be taken. */
    private static String refusal(Outcome outcome, int detail) {
        return switch (outcome) {
            case NOT_OPEN -> "is not open (errno " + detail + ")";
            case CLOSE_ON_EXEC_FAILED -> "could not be made close-on-exec (errno " + detail + ")";
            case NOT_A_SOCKET -> "is not a socket (errno " + detail + ")";
            case NOT_STREAM -> "is not a listening stream socket: " + socketType(detail);
            case NOT_LISTENING -> "is a stream socket that is not listening";
            case OTHER_FAMILY -> "is not a listening stream socket of a supported family: address family " + detail;
            case OTHER_PROTOCOL -> "is a listening stream socket of protocol " + detail + ", not TCP";
            default -> throw new IllegalStateException(outcome.name());
        };
    }

    private static String socketType(int type) {
        return switch (type) {
            case 2 -> "a datagram socket";
            case 3 -> "a raw socket";
            case 5 -> "a sequenced-packet socket";
            default -> "a socket of type " + type;
        };
    }

    /** The names of the descriptors, or null after a record when the variable is malformed. */
    private static List<String> names(String names, int n) {
        if (names == null) {
            LOG.logp(Level.FINER, InheritedChannels.class.getName(), "fromEnvironment",
                    "LISTEN_FDNAMES is not set -- every descriptor is named \"" + UNKNOWN_NAME + "\"");
            return Collections.nCopies(n, UNKNOWN_NAME);
        }
        String[] split = names.split(":", -1);
        if (split.length != n) {
            fine("LISTEN_FDNAMES " + quoted(names) + " has " + split.length + " names for " + n
                    + " descriptors -- no inherited listeners");
            return null;
        }
        for (String name : split) {
            if (!validName(name)) {
                fine("LISTEN_FDNAMES " + quoted(names) + " holds the invalid name " + quoted(name)
                        + " -- no inherited listeners");
                return null;
            }
        }
        return List.of(split);
    }

    /** 1 to 255 printable ASCII characters (the colon separates the names). */
    private static boolean validName(String name) {
        return !name.isEmpty() && name.length() <= MAX_NAME_LENGTH
                && name.chars().allMatch(c -> c >= 0x20 && c < 0x7f);
    }

    /** The decimal number {@code s} when it is one digits-only number up to {@code max}, otherwise -1. */
    private static long decimal(String s, long max) {
        if (s.isEmpty() || s.length() > 19) {
            return -1;
        }
        long value = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c < '0' || c > '9') {
                return -1;
            }
            value = value * 10 + (c - '0');
            if (value > max || value < 0) {
                return -1;
            }
        }
        return value;
    }

    /** The kernel's ceiling on descriptor numbers. */
    private static long nrOpen() {
        try {
            long n = decimal(Files.readString(Path.of("/proc/sys/fs/nr_open")).trim(), Integer.MAX_VALUE);
            return n > FIRST_DESCRIPTOR ? n : DEFAULT_NR_OPEN;
        } catch (IOException | RuntimeException e) {
            return DEFAULT_NR_OPEN;
        }
    }

    /** The bytes of a variable as text, one character per byte, so that nothing is lost or altered. */
    private static String text(byte[] value) {
        return value == null ? null : new String(value, StandardCharsets.ISO_8859_1);
    }

    /** A value in quotes, cut at 100 characters, with any control or non-ASCII character escaped. */
    private static String quoted(String s) {
        StringBuilder b = new StringBuilder("\"");
        int end = Math.min(s.length(), 100);
        for (int i = 0; i < end; i++) {
            char c = s.charAt(i);
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                b.append(c);
            } else {
                b.append(String.format("\\x%02x", (int) c));
            }
        }
        return b.append(s.length() > end ? "\"..." : "\"").toString();
    }

    private static void fine(String message) {
        LOG.logp(Level.FINE, InheritedChannels.class.getName(), "fromEnvironment", message);
    }

    /**
     * {LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES} of the C environment, each null
     * when not set; removes the three from it.
     */
    static native byte[][] takeEnvironment();

    /** Makes {@code fd} close-on-exec and classifies it: {outcome, detail}. */
    static native int[] takeDescriptor(int fd);

    /** A channel around a listening Unix-domain stream socket, or null. */
    static native ServerSocketChannel unixChannel(SelectorProvider provider, int fd);
}
