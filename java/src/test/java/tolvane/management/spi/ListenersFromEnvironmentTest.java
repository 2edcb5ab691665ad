package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.testing.LaunchedProcess;

/**
 * {@link InheritedChannels#fromEnvironment()} in real JVMs (-Xcheck:jni)
 * started by systemd-socket-activate with several listeners, TCP on IPv4 and
 * IPv6 and a Unix-domain socket, or by a shell that sets the variables; the
 * clients are this test process.
 */
class ListenersFromEnvironmentTest {
    private static final String JDK25 = "/usr/lib/jvm/temurin-25-jdk-amd64";
    private static final String FINE = "500";
    private static final String SOURCE = "tolvane.management.spi.InheritedChannels|" + FINE + "|fromEnvironment|";
    private static final int ATTEMPTS = 3;

    @TempDir
    Path dir;

    @ParameterizedTest(name = "JDK 25={0}")
    @ValueSource(booleans = {false, true})
    void threeListenersByNameCarryBytesAndStayOutOfChildren(boolean jdk25) throws Exception {
        List<String> jvm = jvm(jdk25, "serve");
        Path admin = dir.resolve("admin.sock");
        InetAddress v4 = InetAddress.getByName("127.0.0.1");
        InetAddress v6 = InetAddress.getByName("::1");
        launch(ports -> {
            List<String> cmd = new ArrayList<>(List.of("systemd-socket-activate", "-l", "127.0.0.1:" + ports[0],
                    "-l", "[::1]:" + ports[1], "-l", admin.toString(), "--fdname=web:web6:admin"));
            cmd.addAll(jvm);
            return cmd;
        }, "as 5.", (launcher, ports) -> {
            // The first connection makes the launcher start the JVM; each waits in its listener's backlog.
            ExecutorService clients = Executors.newFixedThreadPool(3);
            try {
                List<Future<String>> answers = List.of(
                        clients.submit(converse(new InetSocketAddress(v4, ports[0]), "to-web")),
                        clients.submit(converse(new InetSocketAddress(v6, ports[1]), "to-web6")),
                        clients.submit(converse(UnixDomainSocketAddress.of(admin), "to-admin")));
                assertEquals("web: to-web", answers.get(0).get(150, TimeUnit.SECONDS), launcher.output());
                assertEquals("web6: to-web6", answers.get(1).get(150, TimeUnit.SECONDS), launcher.output());
                assertEquals("admin: to-admin", answers.get(2).get(150, TimeUnit.SECONDS), launcher.output());
            } finally {
                clients.shutdownNow();
            }
            assertEquals(0, launcher.waitFor(120, TimeUnit.SECONDS), launcher.output());
            String out = launcher.output();
            assertFalse(launcher.hasJniWarnings(), out);
            assertTrue(out.contains("MAP web=3:/127.0.0.1:" + ports[0] + " web6=4:/[0:0:0:0:0:0:0:1]:" + ports[1]
                    + " admin=5:" + admin + "\n"), out);
            assertTrue(out.contains("SAME true\n"), out);
            assertTrue(out.contains("SINGLE web true\n") && out.contains("SINGLE web6 true\n"), out);
            assertTrue(out.contains("CLOEXEC 3=true 4=true 5=true\n"), out);
            // Gone from the C environment; the JVM's copy of it keeps them.
            assertTrue(Pattern.compile("ENV LISTEN_PID=null\\|\\d+ LISTEN_FDS=null\\|3 LISTEN_FDNAMES=null\\|"
                    + "web:web6:admin\n").matcher(out).find(), out);
            assertTrue(out.contains("CHILD_HOLDS []\n"), out);
            assertTrue(out.contains("CHILD_ENV []\n"), out);
            assertTrue(out.contains("SERVED admin to-admin FROM "), out);
            assertEquals(List.of(), fineRecords(out), out);
        });
    }

    @Test
    void datagramSocketAndFileAmongTheListenersAreRefusedByName() throws Exception {
        Path admin = dir.resolve("admin.sock");
        List<String> jvm = jvm(false);
        // The outer launcher passes its datagram socket on to the inner one, which adds a TCP and a
        // Unix-domain listener; the shell adds a regular file as a fourth descriptor.
        launch(ports -> {
            List<String> cmd = new ArrayList<>(List.of("systemd-socket-activate", "-d", "-l", "127.0.0.1:" + ports[0],
                    "systemd-socket-activate", "-l", "127.0.0.1:" + ports[1], "-l", admin.toString(),
                    "--fdname=dgram:web:admin", "/bin/sh", "-c",
                    "exec 6</etc/hostname; export LISTEN_FDS=4 LISTEN_FDNAMES=$LISTEN_FDNAMES:file; exec \"$@\"",
                    "sh"));
            cmd.addAll(jvm);
            return cmd;
        }, "as 3.", (launcher, ports) -> {
            // The datagram makes the outer launcher start the inner one, and the inner one the JVM.
            try (var udp = java.nio.channels.DatagramChannel.open()) {
                udp.send(StandardCharsets.US_ASCII.encode("wake up"), new InetSocketAddress("127.0.0.1", ports[0]));
            }
            assertEquals(0, launcher.waitFor(120, TimeUnit.SECONDS), launcher.output());
            String out = launcher.output();
            assertFalse(launcher.hasJniWarnings(), out);
            assertTrue(out.contains("MAP web=4:/127.0.0.1:" + ports[1] + " admin=5:" + admin + "\n"), out);
            assertTrue(out.contains("CLOEXEC 3=true 4=true 5=true 6=true\n"), out);
            assertEquals(List.of(
                    "FD 3 \"dgram\" is not a listening stream socket: a datagram socket -- refused, left open",
                    "FD 6 \"file\" is not a socket (errno 88) -- refused, left open"), fineRecords(out), out);
        });
    }

    @Test
    void listenPidOfAnotherProcessLeavesTheListenersAlone() throws Exception {
        List<String> jvm = jvm(false);
        launch(ports -> {
            List<String> cmd = new ArrayList<>(List.of("systemd-socket-activate", "-l", "127.0.0.1:" + ports[0],
                    "/bin/sh", "-c", "export LISTEN_PID=1; exec \"$@\"", "sh"));
            cmd.addAll(jvm);
            return cmd;
        }, "as 3.", (launcher, ports) -> {
            try (SocketChannel wake = SocketChannel.open(new InetSocketAddress("127.0.0.1", ports[0]))) {
                assertTrue(wake.isConnected());
                assertEquals(0, launcher.waitFor(120, TimeUnit.SECONDS), launcher.output());
            }
            String out = launcher.output();
            assertTrue(out.contains("MAP\n"), out);
            // Not this process's descriptor: not even made close-on-exec. The variables are removed all the same.
            assertTrue(out.contains("CLOEXEC 3=false\n"), out);
            assertTrue(out.contains("ENV LISTEN_PID=null|1 LISTEN_FDS=null|1 "), out);
            Matcher pid = Pattern.compile("LISTEN_PID 1 is another process, not this one \\((\\d+)\\)").matcher(out);
            assertTrue(pid.find(), out);
            assertEquals(List.of(pid.group()), fineRecords(out).stream().map(r -> r.replace(" -- no inherited"
                    + " listeners", "")).toList(), out);
        });
    }

    static Stream<Arguments> unusableEnvironments() {
        String none = " -- no inherited listeners";
        return Stream.of(
                Arguments.of("nothing set", "", "LISTEN_PID is not set" + none),
                Arguments.of("LISTEN_PID not a number", "export LISTEN_PID=abc LISTEN_FDS=1",
                        "LISTEN_PID \"abc\" is not a process id" + none),
                Arguments.of("LISTEN_PID with a sign", "export LISTEN_PID=+$$ LISTEN_FDS=1",
                        "LISTEN_PID \"\\+\\d+\" is not a process id" + none),
                Arguments.of("LISTEN_PID 0", "export LISTEN_PID=0 LISTEN_FDS=1",
                        "LISTEN_PID \"0\" is not a process id" + none),
                Arguments.of("LISTEN_FDS not set", "export LISTEN_PID=$$", "LISTEN_FDS is not set" + none),
                Arguments.of("LISTEN_FDS not a number", "export LISTEN_PID=$$ LISTEN_FDS=two",
                        "LISTEN_FDS \"two\" is not a number of descriptors" + none),
                Arguments.of("LISTEN_FDS negative", "export LISTEN_PID=$$ LISTEN_FDS=-1",
                        "LISTEN_FDS \"-1\" is not a number of descriptors" + none),
                Arguments.of("LISTEN_FDS beyond any descriptor", "export LISTEN_PID=$$ LISTEN_FDS=99999999999",
                        "LISTEN_FDS \"99999999999\" is not a number of descriptors" + none),
                Arguments.of("LISTEN_FDS empty", "export LISTEN_PID=$$ LISTEN_FDS=",
                        "LISTEN_FDS \"\" is not a number of descriptors" + none),
                Arguments.of("LISTEN_FDS 0", "export LISTEN_PID=$$ LISTEN_FDS=0", "LISTEN_FDS is 0" + none),
                Arguments.of("more names than descriptors", "export LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=a:b",
                        "LISTEN_FDNAMES \"a:b\" has 2 names for 1 descriptors" + none),
                Arguments.of("an empty name", "export LISTEN_PID=$$ LISTEN_FDS=2 LISTEN_FDNAMES=a:",
                        "LISTEN_FDNAMES \"a:\" holds the invalid name \"\"" + none),
                Arguments.of("a control character in a name",
                        "export LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=\"$(printf 'a\\tb')\"",
                        "LISTEN_FDNAMES \"a\\\\x09b\" holds the invalid name \"a\\\\x09b\"" + none));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unusableEnvironments")
    void missingOrMalformedVariableGivesNoListenersAndOneFineRecord(String name, String prelude, String expected)
            throws Exception {
        // The shell becomes the JVM, so its $$ is the JVM's process id.
        List<String> cmd = new ArrayList<>(List.of("/bin/sh", "-c", prelude + "\nexec \"$@\"", "sh"));
        cmd.addAll(jvm(false));
        try (LaunchedProcess p = LaunchedProcess.start(cmd, Map.of())) {
            assertEquals(0, p.waitFor(120, TimeUnit.SECONDS), p.output());
            String out = p.output();
            assertFalse(p.hasJniWarnings(), out);
            assertTrue(out.contains("MAP\n"), out);
            assertTrue(out.contains("ENV LISTEN_PID=null|"), out);
            assertTrue(out.contains(" LISTEN_FDS=null|"), out);
            assertTrue(out.contains(" LISTEN_FDNAMES=null|"), out);
            List<String> fine = fineRecords(out);
            assertEquals(1, fine.size(), out);
            assertTrue(fine.get(0).matches(expected), fine.get(0) + " !~ " + expected);
        }
    }

    /** The FINE records of the activation logger in a child's output. */
    private static List<String> fineRecords(String out) {
        return Stream.of(out.split("\n")).filter(l -> l.startsWith("RECORD|" + SOURCE))
                .map(l -> l.substring(("RECORD|" + SOURCE).length())).toList();
    }

    /** The child JVM's command: this JDK's, or JDK 25's (the test is skipped where it is missing). */
    private static List<String> jvm(boolean jdk25, String... args) {
        List<String> cmd = new ArrayList<>(LaunchedProcess.jvmCommand(List.of(),
                ActivatedListenersMain.class.getName(), args));
        if (jdk25) {
            Assumptions.assumeTrue(Files.isExecutable(Path.of(JDK25, "bin/java")), "no JDK 25 at " + JDK25);
            cmd.set(0, JDK25 + "/bin/java");
            // Loading a native library is a restricted operation from JDK 24 on: allowed, without the warning.
            cmd.add(1, "--enable-native-access=ALL-UNNAMED");
        }
        return cmd;
    }

    private static Callable<String> converse(SocketAddress address, String line) {
        return () -> {
            try (SocketChannel client = address instanceof UnixDomainSocketAddress
                    ? SocketChannel.open(StandardProtocolFamily.UNIX) : SocketChannel.open()) {
                client.connect(address);
                client.write(StandardCharsets.US_ASCII.encode(line + "\n"));
                return new BufferedReader(new InputStreamReader(Channels.newInputStream(client),
                        StandardCharsets.US_ASCII)).readLine();
            }
        };
    }

    private interface Conversation {
        void run(LaunchedProcess launcher, int[] ports) throws Exception;
    }

    /** Starts the launcher on free loopback ports (others if one was taken meanwhile) and talks to it. */
    private static void launch(Function<int[], List<String>> command, String ready, Conversation conversation)
            throws Exception {
        String lastOutput = "";
        for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
            int[] ports = {LaunchedProcess.freePort(InetAddress.getByName("127.0.0.1")),
                LaunchedProcess.freePort(InetAddress.getByName("::1"))};
            try (LaunchedProcess launcher = LaunchedProcess.start(command.apply(ports), Map.of())) {
                if (launcher.awaitOutput(ready, 60, TimeUnit.SECONDS)) {
                    conversation.run(launcher, ports);
                    return;
                }
                lastOutput = launcher.output();
                if (!lastOutput.contains("in use")) {
                    break;
                }
            }
        }
        fail("launcher did not listen: " + lastOutput);
    }
}
