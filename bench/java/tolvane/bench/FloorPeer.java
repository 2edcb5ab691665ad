package tolvane.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessOutput;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * A JVM peer of the floor benchmark ({@link FloorBench}): one JVM at one heap, alive for a whole
 * heap pass, driven over standard input and output with the line protocol the C and Python peers
 * share. {@code run METHOD N} makes N starts and answers {@code ok SELF_NS CHILDREN_NS T1 ... TN}
 * (getrusage of this JVM, all threads, and of its waited-for children over the N starts, then
 * each start's wall time); {@code methods} lists what this JVM can do; {@code info} answers its
 * version and heap in MB; {@code kill N} is the kill
 * figure (see {@link #killFigure}); a failure answers {@code error TEXT}.
 *
 * <p>Methods: {@code api} (the public API: {@code ProcessRequest.of("/bin/true").start()},
 * {@code waitFor()}, {@code close()}), {@code raw} (its natives: create, waitForTermination,
 * done), {@code ffm} (posix_spawn and waitpid through java.lang.foreign, only in a JVM whose
 * class path has the classes built with a JDK of release 22 or later), {@code jdk}
 * ({@code ProcessBuilder}), and with three pipes to {@code /bin/echo hello}, its input closed at
 * once and both outputs read to their end: {@code api_pipes} (the API's streams),
 * {@code api_communicate} ({@code communicate(null)}) and {@code jdk_pipes}.
 */
public final class FloorPeer {
    private static final String[] ECHO = {"/bin/echo", "hello"};
    private static final byte[] HELLO = "hello\n".getBytes(StandardCharsets.US_ASCII);
    private static final ProcessRequest ECHO_PIPES = ProcessRequest.of(ECHO).standardInput(Redirect.PIPE)
            .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE);

    /** One start and wait; throws when the child did not end as expected. */
    interface Start {
        void run() throws Throwable;
    }

    private FloorPeer() {}

    /** posix_spawn through java.lang.foreign, or null when this JVM's class path lacks it. */
    private static MethodHandle ffm() {
        try {
            Class<?> c = Class.forName("tolvane.bench.ffm.FfmSpawn");
            return MethodHandles.publicLookup().findStatic(c, "spawnTrue", MethodType.methodType(int.class));
        } catch (ReflectiveOperationException | UnsupportedClassVersionError e) {
            return null;
        }
    }

    private static Map<String, Start> methods() {
        Map<String, Start> m = new LinkedHashMap<>();
        m.put("api", Ours::startAndWait);
        m.put("raw", Ours::startAndWaitRaw);
        MethodHandle ffm = ffm();
        if (ffm != null) {
            m.put("ffm", () -> checkStatus((int) ffm.invokeExact()));
        }
        m.put("jdk", () -> checkCode(new ProcessBuilder("/bin/true").start().waitFor()));
        m.put("api_pipes", FloorPeer::apiPipes);
        m.put("api_communicate", FloorPeer::apiCommunicate);
        m.put("jdk_pipes", FloorPeer::jdkPipes);
        return m;
    }

    private static void checkStatus(int waitStatus) {
        if (waitStatus != 0) {
            throw new IllegalStateException("/bin/true gave wait status " + waitStatus);
        }
    }

    private static void checkCode(int code) {
        if (code != 0) {
            throw new IllegalStateException("the child exited with " + code);
        }
    }

    private static void checkOutput(byte[] out, byte[] err) {
        if (!Arrays.equals(out, HELLO) || err.length != 0) {
            throw new IllegalStateException("/bin/echo hello gave " + Arrays.toString(out) + " and "
                    + Arrays.toString(err));
        }
    }

    private static void apiPipes() throws Exception {
        try (NativeProcess p = ECHO_PIPES.start()) {
            p.standardInput().close();
            byte[] out = p.standardOutput().readAllBytes();
            byte[] err = p.standardError().readAllBytes();
            p.waitFor();
            checkOutput(out, err);
            checkCode(p.exitCode());
        }
    }

    private static void apiCommunicate() throws Exception {
        try (NativeProcess p = ECHO_PIPES.start()) {
            ProcessOutput o = p.communicate(null);
            checkOutput(o.standardOutput(), o.standardError());
            checkCode(p.exitCode());
        }
    }

    private static void jdkPipes() throws Exception {
        Process p = new ProcessBuilder(ECHO).start();
        p.getOutputStream().close();
        byte[] out;
        byte[] err;
        try (var o = p.getInputStream(); var e = p.getErrorStream()) {
            out = o.readAllBytes();
            err = e.readAllBytes();
        }
        checkCode(p.waitFor());
        checkOutput(out, err);
    }

    public static void main(String[] args) throws IOException {
        PrintStream out = System.out;
        // Nothing else may write to the command channel.
        System.setOut(System.err);
        Map<String, Start> methods = methods();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            String[] w = line.trim().split("\\s+");
            if (w[0].equals("quit")) {
                break;
            }
            String answer;
            try {
                if (w[0].equals("info")) {
                    answer = "ok " + Runtime.version() + " " + Runtime.getRuntime().maxMemory() / (1024 * 1024);
                } else if (w[0].equals("methods")) {
                    answer = "ok " + String.join(" ", methods.keySet());
                } else if (w[0].equals("run") && w.length == 3 && methods.containsKey(w[1])) {
                    answer = run(methods.get(w[1]), Integer.parseInt(w[2]));
                } else if (w[0].equals("kill") && w.length == 2) {
                    answer = killFigure(Integer.parseInt(w[1]));
                } else {
                    answer = "error unknown command: " + line;
                }
            } catch (Throwable t) {
                answer = "error " + t.toString().replace('\n', ' ');
            }
            out.println(answer);
            out.flush();
        }
    }

    private static String run(Start start, int n) throws Throwable {
        long[] times = new long[n];
        long[] cpu0 = new long[2];
        long[] cpu1 = new long[2];
        if (CFloor.cpuNanos(cpu0) != 0) {
            throw new IllegalStateException("getrusage failed");
        }
        for (int i = 0; i < n; i++) {
            long t0 = System.nanoTime();
            start.run();
            times[i] = System.nanoTime() - t0;
        }
        CFloor.cpuNanos(cpu1);
        StringBuilder sb = new StringBuilder(16 + n * 8).append("ok ").append(cpu1[0] - cpu0[0]).append(' ')
                .append(cpu1[1] - cpu0[1]);
        for (long t : times) {
            sb.append(' ').append(t);
        }
        return sb.toString();
    }

    /**
     * Starts {@code n} supervised children ({@code /bin/sleep 600} through the API), each with an
     * {@code onExit()} action that notes when it ran, then kills them all in one loop. Answers
     * {@code ok} and KEY=VALUE words: the children started, the open-files soft limit, the
     * descriptors open with all of them alive, the seconds their starts took, the kill
     * loop's time, the time from the first kill() to the last action done, the median, p99 and
     * largest time from a child's own kill() to its action, all in microseconds; when a start
     * fails (open files, processes), the figure is of those started before it, with a note. Every child is
     * waited for before it answers, also when something fails on the way.
     */
    static String killFigure(int n) throws Exception {
        long soft = Worker.openFilesLimit()[0];
        List<NativeProcess> children = new ArrayList<>(n);
        long[] killedAt = new long[n];
        long[] doneAt = new long[n];
        CountDownLatch actions = new CountDownLatch(n);
        String note = "";
        long startBegin = System.nanoTime();
        try {
            for (int i = 0; i < n; i++) {
                NativeProcess p;
                try {
                    p = ProcessRequest.of("/bin/sleep", "600").start();
                } catch (NativeProcessException e) {
                    // What fits: the children started so far are the figure.
                    note = " note=start_" + (i + 1) + "_failed:_" + e.getMessage().replaceAll("\\s+", "_");
                    break;
                }
                children.add(p);
                int k = i;
                p.onExit().thenRun(() -> {
                    doneAt[k] = System.nanoTime();
                    actions.countDown();
                });
            }
            long startEnd = System.nanoTime();
            String[] fds = new java.io.File("/proc/self/fd").list();
            int asked = n;
            n = children.size();
            if (n == 0) {
                throw new IllegalStateException("no child started" + note);
            }
            for (long i = n; i < asked; i++) {
                actions.countDown();
            }
            for (int i = 0; i < n; i++) {
                killedAt[i] = System.nanoTime();
                children.get(i).kill();
            }
            long loopEnd = System.nanoTime();
            if (!actions.await(60, TimeUnit.SECONDS)) {
                throw new IllegalStateException(actions.getCount() + " onExit actions of " + n + " did not run in 60 s");
            }
            long last = Arrays.stream(doneAt, 0, n).max().orElse(0);
            long[] own = new long[n];
            for (int i = 0; i < n; i++) {
                own[i] = doneAt[i] - killedAt[i];
            }
            Arrays.sort(own);
            return String.format(Locale.ROOT,
                    "ok children=%d soft=%d fds=%d start_s=%.2f loop_us=%.0f last_us=%.0f per_kill_us=%.2f median_us=%.0f p99_us=%.0f max_us=%.0f",
                    n, soft, fds == null ? -1 : fds.length, (startEnd - startBegin) / 1e9, (loopEnd - killedAt[0]) / 1e3, (last - killedAt[0]) / 1e3, (loopEnd - killedAt[0]) / 1e3 / n,
                    own[n / 2] / 1e3, own[(int) Math.min(n - 1, Math.ceil(n * 0.99) - 1)] / 1e3, own[n - 1] / 1e3)
                    + note;
        } finally {
            // A child left over from a failure on the way: ended and collected before the answer.
            for (NativeProcess p : children) {
                if (p.isRunning()) {
                    p.kill();
                }
                p.waitFor();
                p.close();
            }
        }
    }
}
