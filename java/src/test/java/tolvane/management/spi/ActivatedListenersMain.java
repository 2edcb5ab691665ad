package tolvane.management.spi;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.channels.Channels;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.logging.LogRecord;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.testing.ChannelsHooks;
import tolvane.testing.RecordingHandler;

/**
 * Child JVM of the tests of {@link InheritedChannels#fromEnvironment()}, started
 * by a launcher (or a shell) that set the variables and descriptors. Reports
 * in lines the parent test reads:
 * <pre>
 * MAP name=fd:localAddress ...    the map, in its order
 * SAME true|false                 a second call gave the very same map and channels
 * CLOEXEC fd=true|false ...       each descriptor LISTEN_FDS named
 * ENV name=native|system ...      the variables in the C environment and in System.getenv
 * RECORD|logger|level|method|msg  the records of the activation logger and the probe's
 * </pre>
 * With the argument {@code serve} it also checks that a child started through
 * this library holds none of the listeners (CHILD lines), that the
 * single-descriptor entry point returns the same channel, then prints READY
 * and answers one connection on each listener.
 */
public final class ActivatedListenersMain {
    private ActivatedListenersMain() {}

    public static void main(String[] args) throws Exception {
        boolean serve = args.length > 0 && args[0].equals("serve");
        // What LISTEN_FDS announced, read before the variables are taken.
        String announced = System.getenv("LISTEN_FDS");
        Map<String, ServerSocketChannel> map;
        List<String> records = new ArrayList<>();
        try (RecordingHandler activation = new RecordingHandler(InheritedChannels.LOGGER_NAME);
                ProbeRecords probe = new ProbeRecords()) {
            map = InheritedChannels.fromEnvironment();
            for (LogRecord r : activation.records()) {
                records.add("RECORD|" + r.getLoggerName() + "|" + r.getLevel().intValue() + "|"
                        + r.getSourceMethodName() + "|" + r.getMessage());
            }
            probe.impl().forEach(r -> records.add("RECORD|" + r.logger() + "|" + r.level() + "|" + r.label() + "|"
                    + r.message()));
        }
        StringBuilder line = new StringBuilder("MAP");
        for (InheritedChannels.Listener l : InheritedChannels.listeners()) {
            line.append(' ').append(l.name()).append('=').append(l.descriptor()).append(':')
                    .append(l.channel().getLocalAddress());
        }
        System.out.println(line);
        Map<String, ServerSocketChannel> again = InheritedChannels.fromEnvironment();
        boolean same = again == map && InheritedChannels.listeners().stream()
                .allMatch(l -> again.get(l.name()) == l.channel());
        System.out.println("SAME " + same);
        StringBuilder flags = new StringBuilder("CLOEXEC");
        int count = announced != null && announced.matches("[0-9]{1,4}") ? Integer.parseInt(announced) : 0;
        for (int fd = 3; fd < 3 + count; fd++) {
            flags.append(' ').append(fd).append('=').append(ChannelsHooks.isCloseOnExec(fd));
        }
        System.out.println(flags);
        StringBuilder env = new StringBuilder("ENV");
        for (String name : List.of("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES")) {
            // The C environment as the library reads it, entry by entry (absent, not empty).
            String entry = CurrentProcess.environment().stream().filter(e -> e.startsWith(name + "=")).findFirst()
                    .map(e -> e.substring(name.length() + 1)).orElse(null);
            env.append(' ').append(name).append('=').append(entry).append('|').append(System.getenv(name));
        }
        System.out.println(env);
        records.forEach(System.out::println);
        if (serve) {
            serve(map);
        }
        System.out.flush();
    }

    private static void serve(Map<String, ServerSocketChannel> map) throws Exception {
        // The single-descriptor entry point hands out no second channel.
        for (InheritedChannels.Listener l : InheritedChannels.listeners()) {
            if (l.channel().getLocalAddress() instanceof java.net.InetSocketAddress) {
                System.out.println("SINGLE " + l.name() + " "
                        + (InheritedChannelsImpl.inheritedServerSocketChannel(l.descriptor()) == l.channel()));
            }
        }
        // A child started afterwards: what it holds and what it was given.
        try (NativeProcess child = NativeProcess.start(ProcessRequest.of("/bin/sleep", "60"))) {
            Path fdDir = Path.of("/proc/" + child.pid() + "/fd");
            TreeSet<String> held = new TreeSet<>();
            try (var entries = Files.list(fdDir)) {
                for (Path p : entries.toList()) {
                    held.add(p.getFileName() + "->" + Files.readSymbolicLink(p));
                }
            }
            TreeSet<String> ours = new TreeSet<>();
            for (InheritedChannels.Listener l : InheritedChannels.listeners()) {
                ours.add(Files.readSymbolicLink(Path.of("/proc/self/fd/" + l.descriptor())).toString());
            }
            System.out.println("CHILD_FDS " + String.join(" ", held));
            System.out.println("CHILD_HOLDS " + held.stream().filter(h -> ours.contains(h.substring(h.indexOf("->") + 2)))
                    .toList());
            String environ = new String(Files.readAllBytes(Path.of("/proc/" + child.pid() + "/environ")),
                    StandardCharsets.ISO_8859_1);
            System.out.println("CHILD_ENV " + List.of(environ.split("\0")).stream()
                    .filter(e -> e.startsWith("LISTEN_")).toList());
            child.kill();
            child.waitFor();
        }
        System.out.println("READY");
        System.out.flush();
        List<Thread> servers = new ArrayList<>();
        for (Map.Entry<String, ServerSocketChannel> e : map.entrySet()) {
            Thread t = new Thread(() -> answerOne(e.getKey(), e.getValue()), "serve-" + e.getKey());
            t.start();
            servers.add(t);
        }
        for (Thread t : servers) {
            t.join();
        }
    }

    /** Accepts one connection, reads a line and answers "name: line". */
    private static void answerOne(String name, ServerSocketChannel channel) {
        try (channel; SocketChannel connection = channel.accept()) {
            BufferedReader in = new BufferedReader(new InputStreamReader(Channels.newInputStream(connection),
                    StandardCharsets.US_ASCII));
            String line = in.readLine();
            connection.write(StandardCharsets.US_ASCII.encode(name + ": " + line + "\n"));
            System.out.println("SERVED " + name + " " + line + " FROM " + connection.getRemoteAddress());
        } catch (IOException e) {
            System.out.println("FAILED " + name + " " + e);
        }
    }
}
