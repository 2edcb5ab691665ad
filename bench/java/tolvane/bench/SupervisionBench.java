package tolvane.bench;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * The public API's supervision against the raw natives and the JDK: start and wait of
 * /bin/true through the public API, through the raw natives and through {@code ProcessBuilder}'s
 * default at 256 MB, 1 GB and 4 GB resident heaps (one JVM per heap, methods interleaved in
 * shuffled batches); {@code isRunning()} on a running and on an ended child; the latency from a
 * child's end to its {@code onExit()} future completing; the reaper's memory for 10,000 live
 * children.
 *
 * <p>{@code SupervisionBench --java J --classpath CP --native-dir D --out FILE} coordinates; the
 * JVMs it starts run {@code SupervisionBench starts N} or {@code SupervisionBench supervision}
 * and print one result per line.
 */
public final class SupervisionBench {
    private static final String[] METHODS = {"api", "raw", "jdk"};
    private static final int BATCH = 20;

    private SupervisionBench() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("starts")) {
            starts(Integer.parseInt(args[1]));
        } else if (args[0].equals("supervision")) {
            supervision();
        } else {
            coordinate(args);
        }
    }

    // ------------------------------------------------------------ worker side

    private static void startOnce(String method) throws Exception {
        switch (method) {
            case "api":
                Ours.startAndWait();
                break;
            case "raw":
                Ours.startAndWaitRaw();
                break;
            default:
                int code = new ProcessBuilder("/bin/true").start().waitFor();
                if (code != 0) {
                    throw new IllegalStateException("/bin/true exited with " + code);
                }
        }
    }

    private static void starts(int n) throws Exception {
        InterleavedStarts.run(METHODS, n, BATCH, 17, SupervisionBench::startOnce);
    }

    private static double isRunningNanos(NativeProcess p, boolean expected, int n) {
        int agree = 0;
        long t0 = System.nanoTime();
        for (int i = 0; i < n; i++) {
            agree += p.isRunning() == expected ? 1 : 0;
        }
        long t1 = System.nanoTime();
        if (agree != n) {
            throw new IllegalStateException("isRunning changed its answer");
        }
        return (double) (t1 - t0) / n;
    }

    private static void supervision() throws Exception {
        // isRunning: best of 5 runs of 10 million calls, after a warm-up.
        try (NativeProcess running = ProcessRequest.of("/bin/sleep", "600").start();
                NativeProcess ended = ProcessRequest.of("/bin/true").start()) {
            ended.waitFor();
            double r = Double.MAX_VALUE;
            double e = Double.MAX_VALUE;
            for (int round = 0; round < 6; round++) {
                r = Math.min(r, isRunningNanos(running, true, 10_000_000));
                e = Math.min(e, isRunningNanos(ended, false, 10_000_000));
            }
            System.out.printf(Locale.ROOT, "isrunning %.2f %.2f%n", r, e);
            running.kill();
        }

        // onExit latency: the child is killed (SIGKILL through the JDK's handle, so that the
        // library's own signal path is not part of it), the time runs until a dependent action
        // of onExit() runs.
        int n = 2000;
        long[] lat = new long[n];
        for (int i = -200; i < n; i++) {
            try (NativeProcess p = ProcessRequest.of("/bin/sleep", "600").start()) {
                ProcessHandle h = p.toHandle();
                long[] done = new long[1];
                CompletableFuture<Void> f = p.onExit().thenRun(() -> done[0] = System.nanoTime());
                long t0 = System.nanoTime();
                h.destroyForcibly();
                f.get(10, TimeUnit.SECONDS);
                if (i >= 0) {
                    lat[i] = done[0] - t0;
                }
            }
        }
        long[] sorted = lat.clone();
        java.util.Arrays.sort(sorted);
        System.out.printf(Locale.ROOT, "onexit %.1f %.1f %.1f%n", sorted[n / 2] / 1000.0, sorted[(int) (n * 0.99)] / 1000.0,
                sorted[n - 1] / 1000.0);

        // Memory of the reaper for 10,000 live children: Java heap after a full GC, resident
        // size, descriptors, threads.
        int children = 10_000;
        long[] before = footprint();
        List<NativeProcess> live = new ArrayList<>(children);
        String failure = "";
        try {
            for (int i = 0; i < children; i++) {
                live.add(ProcessRequest.of("/bin/sleep", "600").start());
            }
        } catch (Exception | Error e) {
            failure = " (stopped at " + live.size() + ": " + e + ")";
        }
        Thread.sleep(500);
        long[] during = footprint();
        for (NativeProcess p : live) {
            p.kill();
        }
        for (NativeProcess p : live) {
            p.waitFor();
            p.close();
        }
        live.clear();
        Thread.sleep(200);
        long[] after = footprint();
        System.out.printf(Locale.ROOT, "memory %d %d %d %d %d %d %d %d %d %d %d %d %d%s%n", children - (failure.isEmpty() ? 0 : 1),
                before[0], during[0], after[0], before[1], during[1], after[1], before[2], during[2], after[2],
                before[3], during[3], after[3], failure.replace('\n', ' '));
    }

    /** Java heap in use after a GC (bytes), resident size (kB), open descriptors, threads. */
    private static long[] footprint() throws IOException {
        for (int i = 0; i < 3; i++) {
            System.gc();
        }
        long heap = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
        long rss = 0;
        long threads = 0;
        for (String line : Files.readAllLines(Path.of("/proc/self/status"), StandardCharsets.UTF_8)) {
            if (line.startsWith("VmRSS:")) {
                rss = Long.parseLong(line.replaceAll("[^0-9]", ""));
            } else if (line.startsWith("Threads:")) {
                threads = Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        long fds;
        try (var list = Files.list(Path.of("/proc/self/fd"))) {
            fds = list.count();
        }
        return new long[] {heap, rss, fds, threads};
    }

    // ------------------------------------------------------- coordinator side

    private static void coordinate(String[] args) throws Exception {
        PassJvms jvms = new PassJvms(SupervisionBench.class, args);
        int n = Integer.parseInt(jvms.option("--starts", "600"));
        StringBuilder md = new StringBuilder();
        md.append("## Supervision through the public API\n\n");
        md.append("Start and wait of `/bin/true`, median / p90 µs, ").append(n)
                .append(" starts per method and heap after 300 warm-up starts each, methods interleaved in shuffled "
                        + "batches of ").append(BATCH).append(" in one JVM per heap (`-Xms`=`-Xmx`, `-XX:+AlwaysPreTouch`). "
                        + "API: `ProcessRequest.of(\"/bin/true\").start()`, `waitFor()`, `close()` (stdin /dev/null, the "
                        + "server's defaults read per start, the reaper's wake-up); raw: `create`/`waitForTermination`/`done`; "
                        + "JDK: `new ProcessBuilder(\"/bin/true\").start().waitFor()`.\n\n");
        md.append("| Heap | API | raw natives | JDK default | API/raw | API/JDK | load (1/5/15 min) |\n|---|---:|---:|---:|---:|---:|---|\n");
        for (int heap : PassJvms.HEAPS_MB) {
            String loadBefore = PassJvms.load();
            List<String> lines = jvms.run(heap, "starts", Integer.toString(n));
            String[] api = PassJvms.field(lines, "start api").split(" ");
            String[] raw = PassJvms.field(lines, "start raw").split(" ");
            String[] jdk = PassJvms.field(lines, "start jdk").split(" ");
            double a = Double.parseDouble(api[0]);
            double r = Double.parseDouble(raw[0]);
            double j = Double.parseDouble(jdk[0]);
            md.append(String.format(Locale.ROOT, "| %s | %s / %s | %s / %s | %s / %s | %.2f | %.2f | %s |%n",
                    PassJvms.heapText(heap), api[0], api[1], raw[0], raw[1], jdk[0], jdk[1], a / r,
                    a / j, loadBefore));
            System.err.println("heap " + heap + " MB: " + lines);
        }
        String loadBefore = PassJvms.load();
        List<String> sup = jvms.run(512, "supervision");
        System.err.println("supervision: " + sup);
        String[] isr = PassJvms.field(sup, "isrunning").split(" ");
        String[] onexit = PassJvms.field(sup, "onexit").split(" ");
        String[] mem = PassJvms.field(sup, "memory").split(" ", 14);
        md.append("\n`isRunning()` (best of 6 × 10 million calls): ").append(isr[0]).append(" ns on a running child, ")
                .append(isr[1]).append(" ns on an ended one.\n\n");
        md.append("`onExit()` latency, from `destroyForcibly()` of the child to a dependent action of the future running "
                + "(2,000 children after 200 warm-up): median ").append(onexit[0]).append(" µs, p99 ").append(onexit[1])
                .append(" µs, max ").append(onexit[2]).append(" µs.\n\n");
        if (mem.length >= 13) {
            long children = Long.parseLong(mem[0]);
            long heapDelta = Long.parseLong(mem[2]) - Long.parseLong(mem[1]);
            long rssDelta = Long.parseLong(mem[5]) - Long.parseLong(mem[4]);
            md.append("Reaper memory for ").append(String.format(Locale.ROOT, "%,d", children))
                    .append(" live children (`sleep 600` through the API, 512 MB heap): Java heap after GC ")
                    .append(String.format(Locale.ROOT, "%.1f → %.1f MB (%+.0f bytes per child)", Long.parseLong(mem[1]) / 1e6,
                            Long.parseLong(mem[2]) / 1e6, (double) heapDelta / children))
                    .append(String.format(Locale.ROOT, ", back to %.1f MB after they ended", Long.parseLong(mem[3]) / 1e6))
                    .append("; resident ").append(mem[4]).append(" → ").append(mem[5]).append(" → ").append(mem[6])
                    .append(String.format(Locale.ROOT, " kB (%+.1f kB per child, process descriptors and JVM growth)",
                            (double) rssDelta / children))
                    .append("; descriptors ").append(mem[7]).append(" → ").append(mem[8]).append(" → ").append(mem[9])
                    .append("; threads ").append(mem[10]).append(" → ").append(mem[11]).append(" → ").append(mem[12])
                    .append(mem.length > 13 ? " " + mem[13] : "").append(".\n\n");
        }
        md.append("Load before the supervision pass: ").append(loadBefore).append(" (a shared 15-core machine).\n");
        jvms.write(md);
    }
}
