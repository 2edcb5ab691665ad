package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static tolvane.management.spi.ProbeRecords.CHECKING;
import static tolvane.management.spi.ProbeRecords.FOUND;
import static tolvane.management.spi.ProbeRecords.INETD;
import static tolvane.management.spi.ProbeRecords.SETUP_COMPLETE;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.IntFunction;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.testing.LaunchedProcess;

/**
 * Real launchers hand a real JVM (-Xcheck:jni) its socket: systemd-socket-activate
 * a listening socket on descriptor 3, socat an accepted connection on 0 and 1.
 * The client is this test process.
 */
class SocketActivationTest {
    private static final int ATTEMPTS = 3;

    @ParameterizedTest(name = "ipv6={0}")
    @ValueSource(booleans = {false, true})
    void socketActivatedJvmAcceptsOnItsInheritedSocket(boolean ipv6) throws Exception {
        InetAddress loopback = loopback(ipv6);
        List<String> jvm = LaunchedProcess.jvmCommand(List.of(), ActivatedServerMain.class.getName());
        runLaunched(loopback, port -> {
            List<String> cmd = new ArrayList<>(List.of("systemd-socket-activate", "-l", literal(loopback, port)));
            cmd.addAll(jvm);
            return cmd;
        }, "Listening on", (launcher, port) -> {
            String answer = converse(loopback, port, "ping");
            assertEquals("pong ping", answer, launcher.output());
            assertEquals(0, launcher.waitFor(120, TimeUnit.SECONDS), launcher.output());
            String out = launcher.output();
            assertFalse(launcher.hasJniWarnings(), out);
            // The JVM is the very process the launcher started, and it was told of one socket.
            Matcher pids = Pattern.compile("LISTEN_FDS=1 LISTEN_PID=(\\d+) PID=(\\d+)").matcher(out);
            assertTrue(pids.find(), out);
            assertEquals(pids.group(1), pids.group(2), out);
            assertTrue(out.contains("CHANNEL " + new InetSocketAddress(loopback, port)), out);
            assertTrue(out.contains("SERVED ping FROM "), out);
            List<ProbeRecords.Rec> records = ProbeRecords.parse(out);
            assertEquals(ProbeRecords.implRecords(List.of(CHECKING, FOUND, SETUP_COMPLETE)),
                    ProbeRecords.of(records, ProbeRecords.IMPL_LOGGER), out);
            assertEquals(ProbeRecords.netRecords(ProbeRecords.NET_ON_THIS_RUNTIME),
                    ProbeRecords.of(records, ProbeRecords.NET_LOGGER), out);
        });
    }

    @ParameterizedTest(name = "ipv6={0}")
    @ValueSource(booleans = {false, true})
    void inetdStyleConnectionIsRefusedAndLeftWorking(boolean ipv6, @TempDir Path work) throws Exception {
        InetAddress loopback = loopback(ipv6);
        // socat takes the command as one address of limited length, which a
        // checkout at a long path would exceed: it runs a script that holds it.
        Path child = work.resolve("inetd-child");
        StringBuilder script = new StringBuilder("#!/bin/sh\nexec");
        for (String arg : LaunchedProcess.jvmCommand(List.of(), InetdChildMain.class.getName())) {
            script.append(" '").append(arg.replace("'", "'\\''")).append('\'');
        }
        Files.writeString(child, script.append('\n'));
        Files.setPosixFilePermissions(child, PosixFilePermissions.fromString("rwx------"));
        runLaunched(loopback, port -> List.of("socat", "-d", "-d",
                (ipv6 ? "TCP6-LISTEN:" : "TCP4-LISTEN:") + port + ",bind=" + literalHost(loopback) + ",reuseaddr",
                "EXEC:" + child + ",nofork"), "listening on", (launcher, port) -> {
                    // The child reports through the connection, which is its standard output.
                    String report = converseAll(loopback, port, "hello");
                    assertEquals(0, launcher.waitFor(120, TimeUnit.SECONDS), launcher.output());
                    assertFalse(LaunchedProcess.hasJniWarnings(report), report);
                    assertFalse(launcher.hasJniWarnings(), launcher.output());
                    assertTrue(report.contains("RESULT null\n"), report);
                    assertTrue(report.contains("READ hello\n"), report);
                    List<ProbeRecords.Rec> records = ProbeRecords.parse(report);
                    assertEquals(ProbeRecords.implRecords(List.of(CHECKING, INETD)), records, report);
                });
    }

    private interface Conversation {
        void run(LaunchedProcess launcher, int port) throws Exception;
    }

    /** Starts the launcher on a free port (another one if that was taken meanwhile) and talks to it. */
    private static void runLaunched(InetAddress loopback, IntFunction<List<String>> command, String ready,
            Conversation conversation) throws Exception {
        String lastOutput = "";
        for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
            int port = LaunchedProcess.freePort(loopback);
            try (LaunchedProcess launcher = LaunchedProcess.start(command.apply(port), Map.of())) {
                if (launcher.awaitOutput(ready, 60, TimeUnit.SECONDS)) {
                    conversation.run(launcher, port);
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

    /** Sends a line and reads the one-line answer. */
    private static String converse(InetAddress host, int port, String line) throws Exception {
        try (Socket client = connect(host, port)) {
            send(client, line);
            return new BufferedReader(new InputStreamReader(client.getInputStream(), StandardCharsets.US_ASCII))
                    .readLine();
        }
    }

    /** Sends a line and reads everything until the peer closes. */
    private static String converseAll(InetAddress host, int port, String line) throws Exception {
        try (Socket client = connect(host, port)) {
            send(client, line);
            return new String(client.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        }
    }

    private static Socket connect(InetAddress host, int port) throws Exception {
        Socket client = new Socket();
        client.connect(new InetSocketAddress(host, port), 10_000);
        // A child JVM under -Xcheck:jni takes a few seconds to start on a busy machine.
        client.setSoTimeout(120_000);
        return client;
    }

    private static void send(Socket client, String line) throws Exception {
        OutputStream out = client.getOutputStream();
        out.write((line + "\n").getBytes(StandardCharsets.US_ASCII));
        out.flush();
    }

    private static InetAddress loopback(boolean ipv6) throws Exception {
        return InetAddress.getByName(ipv6 ? "::1" : "127.0.0.1");
    }

    private static String literalHost(InetAddress address) {
        return address instanceof java.net.Inet6Address ? "[" + address.getHostAddress() + "]"
                : address.getHostAddress();
    }

    private static String literal(InetAddress address, int port) {
        return literalHost(address) + ":" + port;
    }
}
