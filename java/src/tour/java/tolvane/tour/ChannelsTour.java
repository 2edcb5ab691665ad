package tolvane.tour;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.logging.ConsoleHandler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;
import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.spi.InheritedChannels;
import tolvane.management.spi.InheritedChannelsImpl;

/** Tour of libinheritedchannels: a socket-activated JVM serves on the socket it inherited. */
final class ChannelsTour {
    private static final String LAUNCHER = "systemd-socket-activate";
    private static final String[] LOGGERS = {
        "tolvane.management.spi.InheritedChannelsImpl", "tolvane.management.spi.NetworkUtils"};

    /** Shows the socket-activated JVM's probing records; left out by default, they are the library's internals. */
    static final String TRACE_PROPERTY = "tolvane.tour.trace";

    private ChannelsTour() {}

    static void run() {
        Tour.step("Inherited channels", "A launcher can keep the listening socket and hand it to the server on a\n"
                + "descriptor: a service manager's socket activation, a supervisor that keeps the\n"
                + "port across restarts. InheritedChannelsImpl.inheritedServerSocketChannel(fd)\n"
                + "makes a ServerSocketChannel of a listening TCP socket (IPv4 or IPv6) and gives\n"
                + "null for anything else: an accepted connection (inetd style), a socket that does\n"
                + "not listen, UDP, a pipe, a file. Every decision is logged at FINE and FINER (loggers\n"
                + "tolvane.management.spi.InheritedChannelsImpl and tolvane.management.spi.NetworkUtils;\n"
                + "-D" + TRACE_PROPERTY + "=true shows them here).\n"
                + "A server given several listeners (LISTEN_FDS, LISTEN_FDNAMES), TCP or Unix-domain,\n"
                + "takes them all by name with InheritedChannels.fromEnvironment().\n"
                + "Here " + LAUNCHER + " listens on a loopback port and, at the first connection,\n"
                + "starts a JVM with the socket as descriptor 3. The tour is the client.");
        if (!onPath(LAUNCHER)) {
            System.out.println("   " + LAUNCHER + " is not installed (Debian package systemd): skipped.");
            return;
        }
        try {
            serveOnce();
        } catch (IOException | InterruptedException e) {
            System.out.println("   The socket-activated server failed: " + e);
        }
        Tour.step("Socket activation by name", "InheritedChannels.fromEnvironment() takes every listener the launcher\n"
                + "passed (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES), checks that they are meant for\n"
                + "this process, makes them close-on-exec, clears the variables, and gives a map\n"
                + "from name to ServerSocketChannel, TCP and Unix-domain alike. Here " + LAUNCHER + "\n"
                + "passes a TCP port named http and a Unix-domain socket named admin; the server\n"
                + "answers one connection on each.");
        Path dir = null;
        try {
            dir = Files.createTempDirectory("channels-tour");
            serveByName(dir.resolve("admin.sock"));
        } catch (IOException | InterruptedException e) {
            System.out.println("   The socket-activated server failed: " + e);
        } finally {
            ApiTour.removeTree(dir);
        }
    }

    private static void serveByName(Path admin) throws IOException, InterruptedException {
        int port = freePort();
        serve(List.of("-l", "127.0.0.1:" + port, "-l", admin.toString(), "--fdname=http:admin"), 2,
                NamedServer.class.getName(), () -> {
                    // The first connection makes the launcher start the JVM.
                    try (SocketChannel http = SocketChannel.open(new InetSocketAddress("127.0.0.1", port))) {
                        System.out.println("   tour  | http received: " + readLine(http));
                    }
                    try (SocketChannel adminConnection = SocketChannel.open(UnixDomainSocketAddress.of(admin))) {
                        System.out.println("   tour  | admin received: " + readLine(adminConnection));
                    }
                });
    }

    /** What the tour does as the client of the socket-activated server. */
    private interface Client {
        void talk() throws IOException;
    }

    /**
     * Runs the launcher with its listener options and a JVM of {@code mainClass}, relays their
     * output, and once the launcher listens on all {@code listeners} lets the client talk to it.
     */
    private static void serve(List<String> options, int listeners, String mainClass, Client client)
            throws IOException, InterruptedException {
        Process server = launch(options, mainClass);
        CountDownLatch listening = new CountDownLatch(listeners);
        Thread relay = new Thread(() -> relay(server, listening), "tour-child-output");
        relay.start();
        try {
            if (!listening.await(30, TimeUnit.SECONDS)) {
                System.out.println("   " + LAUNCHER + " did not start listening.");
                return;
            }
            client.talk();
            if (!server.waitFor(60, TimeUnit.SECONDS)) {
                System.out.println("   The server did not end in time.");
            }
            relay.join(10_000);
        } finally {
            if (server.isAlive()) {
                server.destroyForcibly().waitFor();
            }
        }
    }

    private static String readLine(SocketChannel channel) throws IOException {
        return new BufferedReader(new InputStreamReader(Channels.newInputStream(channel), StandardCharsets.US_ASCII))
                .readLine();
    }

    private static int freePort() throws IOException {
        try (ServerSocket probe = new ServerSocket(0, 1, java.net.InetAddress.getLoopbackAddress())) {
            return probe.getLocalPort();
        }
    }

    /** The launcher with its listener options, starting a JVM of the tour's class path that runs {@code mainClass}. */
    private static Process launch(List<String> listeners, String mainClass) throws IOException {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        List<String> cmd = new java.util.ArrayList<>(List.of(LAUNCHER));
        cmd.addAll(listeners);
        cmd.addAll(List.of(java, "-Xcheck:jni",
                "-D" + NativeLibraries.DIR_PROPERTY + "=" + System.getProperty(NativeLibraries.DIR_PROPERTY, ""),
                "-D" + TRACE_PROPERTY + "=" + Boolean.getBoolean(TRACE_PROPERTY),
                "-cp", System.getProperty("java.class.path"), mainClass));
        return new ProcessBuilder(cmd).redirectErrorStream(true).start();
    }

    private static void serveOnce() throws IOException, InterruptedException {
        int port = freePort();
        serve(List.of("-l", "127.0.0.1:" + port), 1, ActivatedServer.class.getName(), () -> {
            try (Socket client = new Socket()) {
                client.connect(new InetSocketAddress("127.0.0.1", port), 10_000);
                client.setSoTimeout(60_000);
                OutputStream out = client.getOutputStream();
                out.write("hello from the tour\n".getBytes(StandardCharsets.US_ASCII));
                out.flush();
                String answer = new BufferedReader(new InputStreamReader(client.getInputStream(),
                        StandardCharsets.US_ASCII)).readLine();
                System.out.println("   tour  | received: " + answer);
            }
        });
    }

    private static void relay(Process server, CountDownLatch listening) {
        try (BufferedReader in = new BufferedReader(new InputStreamReader(server.getInputStream(),
                StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null; ) {
                System.out.println("   server| " + line);
                if (line.startsWith("Listening on")) {
                    listening.countDown();
                }
            }
        } catch (IOException e) {
            // the server ended
        }
    }

    private static boolean onPath(String program) {
        for (String dir : System.getenv().getOrDefault("PATH", "").split(File.pathSeparator)) {
            if (new File(dir, program).canExecute()) {
                return true;
            }
        }
        return false;
    }

    /** The JVM activated with named listeners: takes them all, answers one connection on each. */
    public static final class NamedServer {
        private NamedServer() {}

        public static void main(String[] args) throws IOException {
            Map<String, ServerSocketChannel> listeners = InheritedChannels.fromEnvironment();
            System.out.println("fromEnvironment(): " + listeners.keySet() + "; LISTEN_FDS in the C environment now: "
                    + tolvane.management.nativ.process.CurrentProcess.getenv("LISTEN_FDS"));
            for (Map.Entry<String, ServerSocketChannel> l : listeners.entrySet()) {
                try (ServerSocketChannel channel = l.getValue(); SocketChannel connection = channel.accept()) {
                    System.out.println(l.getKey() + " on " + channel.getLocalAddress() + " accepted a connection");
                    connection.write(ByteBuffer.wrap(("hello from the " + l.getKey() + " listener\n")
                            .getBytes(StandardCharsets.US_ASCII)));
                }
            }
        }
    }

    /** The socket-activated JVM: takes over descriptor 3, accepts one connection and answers it. */
    public static final class ActivatedServer {
        private ActivatedServer() {}

        public static void main(String[] args) throws IOException {
            if (Boolean.getBoolean(TRACE_PROPERTY)) {
                showTrace();
            }
            ServerSocketChannel channel = InheritedChannelsImpl.inheritedServerSocketChannel(3);
            if (channel == null) {
                System.out.println("descriptor 3 is no listening socket");
                System.exit(1);
            }
            try (channel) {
                System.out.println("pid " + ProcessHandle.current().pid() + " serves on "
                        + channel.getLocalAddress() + " (LISTEN_FDS=" + System.getenv("LISTEN_FDS") + ")");
                try (SocketChannel connection = channel.accept()) {
                    String line = new BufferedReader(new InputStreamReader(Channels.newInputStream(connection),
                            StandardCharsets.US_ASCII)).readLine();
                    System.out.println("accepted " + connection.getRemoteAddress() + ", read: " + line);
                    connection.write(StandardCharsets.US_ASCII.encode(
                            "answer of the socket-activated JVM to '" + line + "'\n"));
                }
            }
        }

        private static void showTrace() {
            ConsoleHandler handler = new ConsoleHandler();
            handler.setLevel(Level.ALL);
            handler.setFormatter(new SimpleFormatter() {
                @Override
                public String format(LogRecord r) {
                    return "[trace " + r.getLevel() + "] " + r.getMessage() + "\n";
                }
            });
            for (String name : LOGGERS) {
                Logger logger = Logger.getLogger(name);
                logger.setUseParentHandlers(false);
                logger.addHandler(handler);
                logger.setLevel(Level.FINER);
            }
        }
    }
}
