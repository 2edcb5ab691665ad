package tolvane.bench;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * One JVM of one configuration (heap, open-files limit, JDK launch
 * mechanism), kept alive for a whole run. It reads one command per line on
 * standard input and answers with one line on standard output; nothing else
 * is ever written there. Started children inherit that standard output and
 * must stay silent, which /bin/true and /bin/sleep do.
 *
 * <p>Commands: {@code info}, {@code lat METHOD N}, {@code tput METHOD THREADS MILLIS},
 * {@code ping N}, {@code isrunning N}, {@code isalive N}, {@code trace N}, {@code tracecount}, {@code mem METHOD WARMUP CYCLES THREADS}, {@code quit}.
 * A method is {@code ours} (the public API), {@code ours_raw} (its natives),
 * {@code jdk} (ProcessBuilder with this JVM's launch
 * mechanism), {@code posix_spawn} or {@code fork_exec} (the C floor).
 */
public final class Worker {
    /** The trace's logger; held so that its configured level is not lost. */
    static final Logger TRACE_LOGGER = Logger.getLogger("tolvane.management.nativ.process");

    private Worker() {}

    interface Start {
        void run() throws Exception;
    }

    static Start method(String name) {
        switch (name) {
            case "ours":
                return Ours::startAndWait;
            case "ours_raw":
                return Ours::startAndWaitRaw;
            case "ours_nobody":
                return Ours::startAndWaitAsNobody;
            case "jdk":
                return () -> {
                    int code = new ProcessBuilder("/bin/true").start().waitFor();
                    if (code != 0) {
                        throw new IllegalStateException("/bin/true exited with " + code);
                    }
                };
            case "posix_spawn":
                return () -> check(CFloor.posixSpawn());
            case "fork_exec":
                return () -> check(CFloor.forkExec());
            default:
                throw new IllegalArgumentException("unknown method " + name);
        }
    }

    private static void check(int waitStatus) {
        if (waitStatus != 0) {
            throw new IllegalStateException("/bin/true gave wait status " + waitStatus);
        }
    }

    public static void main(String[] args) throws IOException {
        PrintStream out = System.out;
        System.setOut(System.err);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            String[] w = line.trim().split("\\s+");
            if (w[0].equals("quit")) {
                break;
            }
            String answer;
            try {
                answer = handle(w);
            } catch (Throwable t) {
                answer = "error " + t.toString().replace('\n', ' ');
            }
            out.println(answer);
            out.flush();
        }
    }

    private static String handle(String[] w) throws Exception {
        switch (w[0]) {
            case "info":
                return info();
            case "lat":
                return "lat " + latencies(method(w[1]), Integer.parseInt(w[2]));
            case "tput":
                return "tput " + throughput(method(w[1]), Integer.parseInt(w[2]), Long.parseLong(w[3]));
            case "ping":
                return "ping " + Ours.pingRunningNanos(Integer.parseInt(w[1]));
            case "isrunning":
                return "isrunning " + Ours.isRunningNanos(Integer.parseInt(w[1]));
            case "isalive":
                return "isalive " + jdkIsAliveNanos(Integer.parseInt(w[1]));
            case "trace":
                return "trace " + Ours.traceNanos(Integer.parseInt(w[1]));
            case "tracecount":
                return "tracecount " + Ours.traceCounts();
            case "mem":
                return "mem " + memory(method(w[1]), Integer.parseInt(w[2]), Integer.parseInt(w[3]),
                        Integer.parseInt(w[4]));
            default:
                throw new IllegalArgumentException("unknown command " + w[0]);
        }
    }

    private static String info() throws IOException {
        long[] limit = openFilesLimit();
        return "info soft=" + limit[0] + " hard=" + limit[1]
                + " mechanism=" + System.getProperty("jdk.lang.Process.launchMechanism", "default")
                + " heapMB=" + Runtime.getRuntime().maxMemory() / (1024 * 1024)
                + " pid=" + ProcessHandle.current().pid()
                + " finerLogged=" + TRACE_LOGGER.isLoggable(Level.FINER)
                + " vm=" + System.getProperty("java.vm.version").replace(' ', '_');
    }

    /** Soft and hard limit of open files, as this process runs with them. */
    static long[] openFilesLimit() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/limits"))) {
            if (line.startsWith("Max open files")) {
                String[] f = line.substring("Max open files".length()).trim().split("\\s+");
                return new long[] {parseLimit(f[0]), parseLimit(f[1])};
            }
        }
        return new long[] {-1, -1};
    }

    private static long parseLimit(String text) {
        return text.equals("unlimited") ? Long.MAX_VALUE : Long.parseLong(text);
    }

    private static String latencies(Start start, int n) throws Exception {
        StringBuilder sb = new StringBuilder(n * 8);
        for (int i = 0; i < n; i++) {
            long t0 = System.nanoTime();
            start.run();
            long t1 = System.nanoTime();
            if (i > 0) {
                sb.append(' ');
            }
            sb.append(t1 - t0);
        }
        return sb.toString();
    }

    /** Starts per second with THREADS threads starting at once for MILLIS. */
    private static String throughput(Start start, int threads, long millis) throws Exception {
        AtomicLong done = new AtomicLong();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        CountDownLatch go = new CountDownLatch(1);
        List<Thread> all = new ArrayList<>();
        long[] window = new long[2];
        for (int t = 0; t < threads; t++) {
            Thread thread = new Thread(() -> {
                try {
                    go.await();
                    long deadline = window[0] + millis * 1_000_000L;
                    while (System.nanoTime() < deadline) {
                        start.run();
                        done.incrementAndGet();
                    }
                } catch (Throwable e) {
                    failure.compareAndSet(null, e);
                }
            });
            thread.start();
            all.add(thread);
        }
        window[0] = System.nanoTime();
        go.countDown();
        for (Thread thread : all) {
            thread.join();
        }
        window[1] = System.nanoTime();
        if (failure.get() != null) {
            throw new IllegalStateException(failure.get());
        }
        return done.get() + " " + (window[1] - window[0]);
    }

    /** Cost of Process.isAlive() on a running child: the JDK's counterpart of ping. */
    private static double jdkIsAliveNanos(int n) throws Exception {
        Process p = new ProcessBuilder("/bin/sleep", "60").start();
        try {
            int alive = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                alive += p.isAlive() ? 1 : 0;
            }
            long t1 = System.nanoTime();
            if (alive != n) {
                throw new IllegalStateException("sleep ended early");
            }
            return (double) (t1 - t0) / n;
        } finally {
            p.destroyForcibly().waitFor();
        }
    }

    /**
     * Resident size (KiB), open descriptors, threads and malloc in use (KiB): fresh, after WARMUP
     * starts and after CYCLES more, made by THREADS threads that share them.
     */
    private static String memory(Start start, int warmup, int cycles, int threads) throws Exception {
        String fresh = footprint();
        cycles(start, warmup, threads);
        String warm = footprint();
        cycles(start, cycles, threads);
        return fresh + " " + warm + " " + footprint();
    }

    private static void cycles(Start start, int cycles, int threads) throws Exception {
        AtomicLong left = new AtomicLong(cycles);
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Thread thread = new Thread(() -> {
                try {
                    while (left.getAndDecrement() > 0) {
                        start.run();
                    }
                } catch (Throwable e) {
                    failure.compareAndSet(null, e);
                }
            });
            thread.start();
            all.add(thread);
        }
        for (Thread thread : all) {
            thread.join();
        }
        if (failure.get() != null) {
            throw new IllegalStateException(failure.get());
        }
    }

    static String footprint() throws IOException {
        System.gc();
        long rss = -1;
        long threads = -1;
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                rss = Long.parseLong(line.substring(6).trim().split("\\s+")[0]);
            } else if (line.startsWith("Threads:")) {
                threads = Long.parseLong(line.substring(8).trim());
            }
        }
        String[] fds = new File("/proc/self/fd").list();
        return rss + " " + (fds == null ? -1 : fds.length) + " " + threads + " " + CFloor.mallocInUse() / 1024;
    }
}
