package tolvane.testing;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A launcher process (systemd-socket-activate, socat, ...) that starts a child
 * JVM of the test classpath; its combined output is collected while it runs.
 * Closing it ends the process if it is still alive, so no test leaves one behind.
 */
public final class LaunchedProcess implements AutoCloseable {
    private final Process process;
    private final StringBuilder output = new StringBuilder();
    private final Thread reader;

    private LaunchedProcess(Process process) {
        this.process = process;
        this.reader = new Thread(this::drain, "launched-process-output");
        reader.setDaemon(true);
        reader.start();
    }

    /** The command line of a child JVM like {@link ChildJvm}'s: -Xcheck:jni, the same libraries and classpath. */
    public static List<String> jvmCommand(List<String> jvmArgs, String mainClass, String... args) {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("java.home") + "/bin/java");
        cmd.add("-Xcheck:jni");
        // JDK 22 and later warn about JNI libraries loaded without it; JDK 17 accepts it.
        cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.add("-XX:-UsePerfData");
        cmd.add("-Dtolvane.native.dir=" + System.getProperty("tolvane.native.dir"));
        cmd.add("-Dtolvane.test.hooks=" + System.getProperty("tolvane.test.hooks"));
        cmd.add("-cp");
        cmd.add(System.getProperty("tolvane.test.classpath"));
        cmd.addAll(jvmArgs);
        cmd.add(mainClass);
        cmd.addAll(List.of(args));
        return cmd;
    }

    public static LaunchedProcess start(List<String> command, Map<String, String> env) throws IOException {
        ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true);
        pb.environment().putAll(env);
        pb.redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
        return new LaunchedProcess(pb.start());
    }

    /** A loopback TCP port that was free a moment ago. */
    public static int freePort(InetAddress loopback) throws IOException {
        try (ServerSocket s = new ServerSocket()) {
            s.bind(new InetSocketAddress(loopback, 0));
            return s.getLocalPort();
        }
    }

    private void drain() {
        byte[] buf = new byte[4096];
        try (InputStream in = process.getInputStream()) {
            int n;
            while ((n = in.read(buf)) > 0) {
                synchronized (output) {
                    output.append(new String(buf, 0, n, StandardCharsets.UTF_8));
                    output.notifyAll();
                }
            }
        } catch (IOException e) {
            // the process ended
        } finally {
            synchronized (output) {
                output.notifyAll();
            }
        }
    }

    /** Waits until the output contains {@code marker}; false when the process ended or time ran out first. */
    public boolean awaitOutput(String marker, long timeout, TimeUnit unit) throws InterruptedException {
        long deadline = System.nanoTime() + unit.toNanos(timeout);
        synchronized (output) {
            while (output.indexOf(marker) < 0) {
                long left = deadline - System.nanoTime();
                if (left <= 0 || (!reader.isAlive() && output.indexOf(marker) < 0)) {
                    return false;
                }
                TimeUnit.NANOSECONDS.timedWait(output, Math.min(left, TimeUnit.MILLISECONDS.toNanos(100)));
            }
            return true;
        }
    }

    /** Waits for the end of the process and of its output; the exit code, or -1 when it is still running. */
    public int waitFor(long timeout, TimeUnit unit) throws InterruptedException {
        if (!process.waitFor(timeout, unit)) {
            return -1;
        }
        reader.join(unit.toMillis(timeout));
        return process.exitValue();
    }

    public String output() {
        synchronized (output) {
            return output.toString();
        }
    }

    /** True when the output shows any -Xcheck:jni warning. */
    public boolean hasJniWarnings() {
        return hasJniWarnings(output());
    }

    /** True when a JVM's output shows any -Xcheck:jni warning, a local-reference overflow included. */
    public static boolean hasJniWarnings(String output) {
        return output.contains("WARNING in native method") || output.contains("FATAL ERROR in native method")
                || output.matches("(?s).*JNI local refs: .* exceeds.*");
    }

    @Override
    public void close() {
        if (!process.isAlive()) {
            return;
        }
        process.destroy();
        try {
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
