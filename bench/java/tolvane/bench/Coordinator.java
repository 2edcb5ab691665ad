package tolvane.bench;

import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;

/**
 * Runs the Java side of the benchmarks and writes the report.
 *
 * <p>Every configuration (heap size, open-files limit, JDK launch mechanism)
 * is one worker JVM ({@link Worker}) that stays alive while its point is
 * measured. The coordinator hands the workers small batches of starts in a
 * shuffled order, so that a drift of the machine (another job, frequency,
 * page cache) falls on every method alike instead of on whichever ran last.
 * Points of different heap sizes run one after another, so that no more than
 * three large heaps are resident at once; all come from the same run.
 *
 * <p>Arguments: {@code --java PATH --classpath CP --native-dir DIR
 * --bench-natives SO --native-csv FILE --out MD --plot-data DAT --work DIR}
 * and optionally {@code --label TEXT --glibc TEXT --starts N --warmup N --batch N
 * --cycles N --tput-millis N --seed N}; {@code BENCH_ARGS} of run.sh passes them.
 */
public final class Coordinator {
    private static final int[] HEAPS_MB = {256, 1024, 4096};
    /** Soft open-files limit of a point; 0 stands for "as the JVM sets it" (the hard limit). */
    private static final int[] SOFT_LIMITS = {0, 1024};

    private final Map<String, String> opt;
    private final int starts;
    private final int warmup;
    private final int batch;
    private final Random random;
    private final List<String> notes = new ArrayList<>();

    private Coordinator(Map<String, String> opt) {
        this.opt = opt;
        this.starts = Integer.parseInt(opt.getOrDefault("starts", "300"));
        this.warmup = Integer.parseInt(opt.getOrDefault("warmup", "30"));
        this.batch = Integer.parseInt(opt.getOrDefault("batch", "10"));
        this.random = new Random(Long.parseLong(opt.getOrDefault("seed", "20261218")));
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> opt = new LinkedHashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) {
            if (!args[i].startsWith("--")) {
                throw new IllegalArgumentException("expected --name value, got " + args[i]);
            }
            opt.put(args[i].substring(2), args[i + 1]);
        }
        new Coordinator(opt).run();
    }

    // ---------------------------------------------------------------- workers

    /** One worker JVM and its command channel. */
    final class WorkerJvm implements AutoCloseable {
        final String name;
        final Process process;
        final BufferedWriter to;
        final BufferedReader from;
        String info;

        WorkerJvm(String name, int heapMb, int softLimit, String mechanism) throws IOException {
            this.name = name;
            List<String> cmd = new ArrayList<>();
            if (softLimit > 0) {
                // The JVM would raise the soft limit to the hard one at start-up;
                // -XX:-MaxFDLimit keeps the one the shell set.
                cmd.addAll(List.of("/bin/sh", "-c", "ulimit -S -n " + softLimit + " && exec \"$0\" \"$@\""));
            }
            cmd.add(opt.get("java"));
            cmd.addAll(List.of("-Xms" + heapMb + "m", "-Xmx" + heapMb + "m", "-XX:+AlwaysPreTouch"));
            if (softLimit > 0) {
                cmd.add("-XX:-MaxFDLimit");
            }
            if (mechanism != null) {
                cmd.add("-Djdk.lang.Process.launchMechanism=" + mechanism);
            }
            cmd.addAll(List.of("-Dtolvane.native.dir=" + opt.get("native-dir"),
                    "-Dtolvane.bench.natives=" + opt.get("bench-natives"),
                    "-cp", opt.get("classpath"), Worker.class.getName()));
            File log = new File(opt.get("work"), "worker-" + name + ".log");
            ProcessBuilder builder = new ProcessBuilder(cmd).redirectError(log);
            // The default trace: with these switches a started child would
            // also trace to its standard output, which is the command channel.
            builder.environment().remove("__JNI_PROCESS_DEBUG");
            builder.environment().remove("__JNI_PROCESS_ENTRYEXIT");
            process = builder.start();
            to = new BufferedWriter(new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8));
            from = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        }

        /** Sends one command; the answer's words after the echoed command word. */
        String[] ask(String command) throws IOException {
            to.write(command);
            to.newLine();
            to.flush();
            String line = from.readLine();
            if (line == null) {
                throw new IOException("worker " + name + " ended; see " + opt.get("work") + "/worker-" + name + ".log");
            }
            String[] words = line.split(" ");
            if (words[0].equals("error")) {
                throw new WorkerError(name + ": " + line.substring(6));
            }
            return Arrays.copyOfRange(words, 1, words.length);
        }

        String info() throws IOException {
            if (info == null) {
                info = String.join(" ", ask("info"));
            }
            return info;
        }

        String infoField(String key) throws IOException {
            for (String kv : info().split(" ")) {
                if (kv.startsWith(key + "=")) {
                    return kv.substring(key.length() + 1);
                }
            }
            return "?";
        }

        @Override
        public void close() throws IOException {
            try {
                to.write("quit");
                to.newLine();
                to.flush();
                process.waitFor();
            } catch (IOException | InterruptedException e) {
                process.destroyForcibly();
            }
        }
    }

    static final class WorkerError extends IOException {
        private static final long serialVersionUID = 1L;

        WorkerError(String message) {
            super(message);
        }
    }

    // ---------------------------------------------------------------- latency

    /** The columns of the latency table: who starts, in which worker. */
    enum Method {
        OURS("ours", "default", "ours"),
        JDK_DEFAULT("JDK default", "default", "jdk"),
        JDK_VFORK("JDK VFORK", "VFORK", "jdk"),
        JDK_FORK("JDK FORK", "FORK", "jdk"),
        C_POSIX_SPAWN("C posix_spawn", "default", "posix_spawn"),
        C_FORK_EXEC("C fork+execv", "default", "fork_exec"),
        /** The public API with a change of user (root only). */
        OURS_AS_NOBODY("ours as nobody", "default", "ours_nobody");

        final String title;
        final String worker;
        final String command;

        Method(String title, String worker, String command) {
            this.title = title;
            this.worker = worker;
            this.command = command;
        }
    }

    /** One heap size at one open-files limit. */
    static final class Point {
        final int heapMb;
        final int requestedSoft;
        String limits = "?";
        boolean sequential;
        final Map<Method, Stats> stats = new LinkedHashMap<>();
        final Map<Method, String> missing = new LinkedHashMap<>();

        Point(int heapMb, int requestedSoft) {
            this.heapMb = heapMb;
            this.requestedSoft = requestedSoft;
        }
    }

    private Point latencyPoint(int heapMb, int softLimit) throws IOException {
        Point point = new Point(heapMb, softLimit);
        String tag = heapMb + "m-" + (softLimit > 0 ? softLimit : "hard");
        String[] mechanisms = {"default", "VFORK", "FORK"};
        // Three resident heaps at once, plus what each JVM needs besides.
        long neededKb = 3L * (heapMb + 300) * 1024;
        long availableKb = memAvailableKb();
        point.sequential = availableKb < neededKb + 2L * 1024 * 1024;
        progress("point heap " + heapMb + " MB, soft limit " + (softLimit > 0 ? softLimit : "hard")
                + (point.sequential ? " (workers one at a time: " + availableKb / 1024 + " MB available)" : ""));
        Map<String, List<long[]>> samples = new LinkedHashMap<>();
        List<List<String>> groups = point.sequential
                ? List.of(List.of(mechanisms[0]), List.of(mechanisms[1]), List.of(mechanisms[2]))
                : List.of(List.of(mechanisms));
        for (List<String> group : groups) {
            Map<String, WorkerJvm> workers = new LinkedHashMap<>();
            try {
                for (String mechanism : group) {
                    workers.put(mechanism, new WorkerJvm(tag + "-" + mechanism, heapMb, softLimit,
                            mechanism.equals("default") ? null : mechanism));
                }
                for (WorkerJvm worker : workers.values()) {
                    worker.info();
                }
                WorkerJvm first = workers.values().iterator().next();
                point.limits = first.infoField("soft") + " / " + first.infoField("hard");
                List<Method> methods = new ArrayList<>();
                for (Method m : Method.values()) {
                    WorkerJvm worker = workers.get(m.worker);
                    if (worker == null) {
                        continue;
                    }
                    try {
                        warmUp(worker, m.command);
                        methods.add(m);
                    } catch (WorkerError e) {
                        point.missing.put(m, e.getMessage());
                    }
                }
                int rounds = (starts + batch - 1) / batch;
                for (int r = 0; r < rounds; r++) {
                    List<Method> order = new ArrayList<>(methods);
                    Collections.shuffle(order, random);
                    for (Method m : order) {
                        samples.computeIfAbsent(m.name(), k -> new ArrayList<>())
                                .add(longs(workers.get(m.worker).ask("lat " + m.command + " " + batch)));
                    }
                }
            } finally {
                for (WorkerJvm worker : workers.values()) {
                    worker.close();
                }
            }
        }
        for (Method m : Method.values()) {
            List<long[]> parts = samples.get(m.name());
            if (parts != null) {
                point.stats.put(m, Stats.of(concat(parts)));
            }
        }
        return point;
    }

    /**
     * Warm-up starts: {@code warmup} of them, but no more than about a second's
     * worth, because a start that takes 100 ms has nothing left to warm after
     * a few (the JIT matters only to the fast ones).
     */
    private void warmUp(WorkerJvm worker, String command) throws IOException {
        int first = Math.min(5, warmup);
        long[] probe = longs(worker.ask("lat " + command + " " + first));
        double mean = Arrays.stream(probe).average().orElse(0);
        int more = (int) Math.min(warmup - first, mean > 0 ? 1e9 / mean : warmup);
        if (more > 0) {
            worker.ask("lat " + command + " " + more);
        }
    }

    // ---------------------------------------------------------- heap flatness

    /**
     * Ours and the C floor per heap, from one worker JVM per heap measured at the same time: the
     * latency points above run one heap after another, so a drift of the machine between them
     * reads as a difference between heaps. Here the batches go to all three JVMs in one shuffled
     * order, so that whatever the machine does falls on every heap alike.
     */
    private final Map<Integer, Stats[]> flatness = new LinkedHashMap<>();
    private static final String[] FLATNESS_COMMANDS = {"ours", "posix_spawn"};

    private void heapFlatness() throws IOException {
        long neededKb = 0;
        for (int heap : HEAPS_MB) {
            neededKb += (heap + 300L) * 1024;
        }
        if (memAvailableKb() < neededKb + 2L * 1024 * 1024) {
            notes.add("heap flatness: too little free memory for the three heaps at once");
            return;
        }
        progress("heap flatness: the three heaps at once");
        Map<Integer, WorkerJvm> workers = new LinkedHashMap<>();
        Map<String, List<long[]>> samples = new LinkedHashMap<>();
        try {
            for (int heap : HEAPS_MB) {
                workers.put(heap, new WorkerJvm("flat-" + heap + "m", heap, 0, null));
            }
            List<String> pairs = new ArrayList<>();
            for (Map.Entry<Integer, WorkerJvm> w : workers.entrySet()) {
                for (String command : FLATNESS_COMMANDS) {
                    warmUp(w.getValue(), command);
                    pairs.add(w.getKey() + " " + command);
                }
            }
            int rounds = (2 * starts + batch - 1) / batch;
            for (int r = 0; r < rounds; r++) {
                Collections.shuffle(pairs, random);
                for (String pair : pairs) {
                    String[] hc = pair.split(" ");
                    samples.computeIfAbsent(pair, k -> new ArrayList<>())
                            .add(longs(workers.get(Integer.parseInt(hc[0])).ask("lat " + hc[1] + " " + batch)));
                }
            }
        } finally {
            for (WorkerJvm worker : workers.values()) {
                worker.close();
            }
        }
        for (int heap : HEAPS_MB) {
            Stats[] row = new Stats[FLATNESS_COMMANDS.length];
            for (int i = 0; i < row.length; i++) {
                row[i] = Stats.of(concat(samples.get(heap + " " + FLATNESS_COMMANDS[i])));
            }
            flatness.put(heap, row);
        }
    }

    private String flatnessTable() {
        if (flatness.isEmpty()) {
            return "Not measured (see the end of the report).\n";
        }
        StringBuilder sb = new StringBuilder("| Heap | ours | C posix_spawn | ours / C posix_spawn |\n|---|---:|---:|---:|\n");
        double[] lo = {Double.MAX_VALUE, Double.MAX_VALUE};
        double[] hi = {0, 0};
        for (Map.Entry<Integer, Stats[]> e : flatness.entrySet()) {
            Stats[] row = e.getValue();
            sb.append("| ").append(heapText(e.getKey()));
            for (int i = 0; i < row.length; i++) {
                sb.append(" | ").append(ms(row[i].median)).append(" / ").append(ms(row[i].p90));
                lo[i] = Math.min(lo[i], row[i].median);
                hi[i] = Math.max(hi[i], row[i].median);
            }
            sb.append(String.format(Locale.ROOT, " | %.2f |%n", row[0].median / row[1].median));
        }
        sb.append(String.format(Locale.ROOT,
                "%nSpread of the medians across the heaps (largest / smallest - 1): ours %.1f %%, C posix_spawn %.1f %%.%n",
                (hi[0] / lo[0] - 1) * 100, (hi[1] / lo[1] - 1) * 100));
        return sb.toString();
    }

    // ------------------------------------------------------ the other sections

    /** Starts per second, per method and number of threads. */
    private final Map<String, double[]> throughput = new LinkedHashMap<>();
    private final Map<String, String> supervision = new LinkedHashMap<>();
    private final Map<String, String[]> memory = new LinkedHashMap<>();
    private String throughputLimits = "?";
    private String memoryLimits = "?";

    /**
     * The footprint pass: a small heap and four threads, because a start that
     * forks costs in proportion to the JVM's resident size, and the pass
     * would otherwise take minutes. What it looks for (growth) does not
     * depend on either.
     */
    private static final int MEMORY_HEAP_MB = 32;
    private static final int MEMORY_THREADS = 4;
    private static final int MEMORY_WARMUP = 200;

    private static final String[] TPUT_METHODS = {"ours", "ours_raw", "jdk", "posix_spawn"};
    private static final int[] TPUT_THREADS = {1, 8};

    private void throughputAndSupervision() throws IOException {
        progress("throughput and supervision (heap 256 MB)");
        try (WorkerJvm worker = new WorkerJvm("256m-supervision", 256, 0, null)) {
            throughputLimits = worker.infoField("soft") + " / " + worker.infoField("hard");
            long millis = Long.parseLong(opt.getOrDefault("tput-millis", "700"));
            List<String[]> tasks = new ArrayList<>();
            for (String m : TPUT_METHODS) {
                for (int t : TPUT_THREADS) {
                    try {
                        worker.ask("tput " + m + " " + t + " 200");
                        tasks.add(new String[] {m, Integer.toString(t)});
                    } catch (WorkerError e) {
                        notes.add("throughput of " + m + " not measured: " + e.getMessage());
                    }
                }
            }
            Map<String, long[]> totals = new LinkedHashMap<>();
            for (int round = 0; round < 3; round++) {
                List<String[]> order = new ArrayList<>(tasks);
                Collections.shuffle(order, random);
                for (String[] task : order) {
                    long[] got = longs(worker.ask("tput " + task[0] + " " + task[1] + " " + millis));
                    long[] sum = totals.computeIfAbsent(task[0] + "/" + task[1], k -> new long[2]);
                    sum[0] += got[0];
                    sum[1] += got[1];
                }
            }
            for (Map.Entry<String, long[]> e : totals.entrySet()) {
                String[] key = e.getKey().split("/");
                double perSecond = e.getValue()[0] * 1e9 / e.getValue()[1];
                double[] row = throughput.computeIfAbsent(key[0], k -> new double[] {Double.NaN, Double.NaN});
                row[key[1].equals("1") ? 0 : 1] = perSecond;
            }

            supervision.put("finerLogged", worker.infoField("finerLogged"));
            tryPut("ping", worker, "ping 100000");
            tryPut("isrunning", worker, "isrunning 100000");
            tryPut("isalive", worker, "isalive 1000000");
            tryPut("trace", worker, "trace 20000");
            tryPut("tracecount", worker, "tracecount");
        }
    }

    private void tryPut(String key, WorkerJvm worker, String command) throws IOException {
        try {
            supervision.put(key, String.join(" ", worker.ask(command)));
        } catch (WorkerError e) {
            notes.add(key + " not measured: " + e.getMessage());
        }
    }

    /** Footprint before and after many cycles, ours and the JDK's side by side (in parallel). */
    private void memoryCycles() throws IOException {
        int cycles = Integer.parseInt(opt.getOrDefault("cycles", "10000"));
        progress("footprint over " + cycles + " start/wait cycles (heap " + MEMORY_HEAP_MB + " MB)");
        try (WorkerJvm ours = new WorkerJvm("mem-ours", MEMORY_HEAP_MB, 0, null);
                WorkerJvm jdk = new WorkerJvm("mem-jdk", MEMORY_HEAP_MB, 0, null)) {
            memoryLimits = ours.infoField("soft") + " / " + ours.infoField("hard");
            jdk.info();
            // Both run at once: what is measured is what stays behind, not time.
            for (WorkerJvm w : List.of(ours, jdk)) {
                w.to.write("mem " + (w == ours ? "ours" : "jdk") + " " + MEMORY_WARMUP + " " + cycles + " "
                        + MEMORY_THREADS);
                w.to.newLine();
                w.to.flush();
            }
            for (WorkerJvm w : List.of(ours, jdk)) {
                String line = w.from.readLine();
                String key = w == ours ? "ours" : "JDK default";
                if (line == null || !line.startsWith("mem ")) {
                    notes.add("footprint of " + key + " not measured: " + line);
                } else {
                    memory.put(key, line.substring(4).split(" "));
                }
            }
        }
        memory.put("cycles", new String[] {Integer.toString(cycles)});
    }

    // ---------------------------------------------------------------- report

    private void run() throws IOException {
        long t0 = System.nanoTime();
        List<Point> points = new ArrayList<>();
        for (int heap : HEAPS_MB) {
            for (int soft : SOFT_LIMITS) {
                points.add(latencyPoint(heap, soft));
            }
        }
        heapFlatness();
        throughputAndSupervision();
        memoryCycles();
        double minutes = (System.nanoTime() - t0) / 60e9;
        String md = report(points, minutes);
        Files.writeString(Path.of(opt.get("out")), md);
        Files.writeString(Path.of(opt.get("plot-data")), plotData(points));
    }

    private String report(List<Point> points, double minutes) throws IOException {
        StringBuilder sb = new StringBuilder();
        String when = ZonedDateTime.now(ZoneOffset.UTC).format(DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm 'UTC'"));
        sb.append("# Process start and supervision benchmarks\n\n");
        sb.append("Run ").append(when);
        if (opt.containsKey("label") && !opt.get("label").isEmpty()) {
            sb.append(", `").append(opt.get("label")).append('`');
        }
        sb.append(String.format(Locale.ROOT, "; the Java part took %.1f minutes.%n%n", minutes));
        sb.append("Machine: ").append(machine()).append("\n\n");
        sb.append(String.format(Locale.ROOT,
                "Every start is `/bin/true`, started and waited for. From Java: ours is the public API, "
                        + "`try (NativeProcess p = ProcessRequest.of(\"/bin/true\").start()) { p.waitFor(); }` "
                        + "(standard streams, nice value, umask and process group of the JVM; underneath "
                        + "`UnixProcessGlue.create` + `waitForTermination` + `done`); the JDK is "
                        + "`new ProcessBuilder(\"/bin/true\").start().waitFor()` (three pipes, as a user gets it); "
                        + "the C floor is `posix_spawn` or `fork`+`execv` and `waitpid` from a bench-only JNI "
                        + "library inside the same JVM. %d starts per method and point after up to %d warm-up starts (at most about a second's worth), "
                        + "handed out in batches of %d in a shuffled order across the JVMs of a point; "
                        + "each heap is resident (`-Xms` = `-Xmx`, `-XX:+AlwaysPreTouch`, G1). "
                        + "Open files: the JVM raises its soft limit to the hard one unless "
                        + "`-XX:-MaxFDLimit` keeps the soft limit of 1,024 set before it started; "
                        + "the column shows the limits each point ran at.%n%n",
                starts, warmup, batch));

        sb.append("## Start latency from Java, milliseconds (median / p90)\n\n");
        sb.append("| Heap | Open files soft / hard |");
        for (Method m : Method.values()) {
            sb.append(' ').append(m.title).append(" |");
        }
        sb.append(" ours / JDK default | ours / C posix_spawn | ours / C fork+execv | as nobody / ours |\n|---|---|");
        for (int i = 0; i < Method.values().length + 4; i++) {
            sb.append("---:|");
        }
        sb.append('\n');
        for (Point p : points) {
            sb.append("| ").append(heapText(p.heapMb)).append(p.sequential ? " (*)" : "").append(" | ")
                    .append(p.limits).append(" |");
            for (Method m : Method.values()) {
                Stats s = p.stats.get(m);
                sb.append(' ').append(s == null ? "n/a" : ms(s.median) + " / " + ms(s.p90)).append(" |");
            }
            sb.append(' ').append(ratio(p, Method.JDK_DEFAULT)).append(" | ")
                    .append(ratio(p, Method.C_POSIX_SPAWN)).append(" | ")
                    .append(ratio(p, Method.C_FORK_EXEC)).append(" | ")
                    .append(ratio(p, Method.OURS_AS_NOBODY, Method.OURS)).append(" |\n");
        }
        sb.append("\nRatios are of medians, against the JDK and the two C floors of the same point (same JVM "
                + "for ours, JDK default and the C floors). JDK default is `POSIX_SPAWN` through `jspawnhelper` "
                + "on JDK 17. Ours as nobody is the same start with `.user(\"nobody\")` (needs root): its child changes "
                + "its credentials, so the start helper prepares it in an address space of its own.\n");
        if (points.stream().anyMatch(p -> p.sequential)) {
            sb.append("(*) Too little free memory for three such JVMs at once: this point's JVMs ran one after "
                    + "another (ours, JDK default and the C floor share one JVM and stay interleaved).\n");
        }
        for (Point p : points) {
            for (Map.Entry<Method, String> e : p.missing.entrySet()) {
                sb.append("\n").append(e.getKey().title).append(" at ").append(heapText(p.heapMb))
                        .append(" not measured: ").append(e.getValue());
            }
        }
        sb.append('\n');

        sb.append("\n## Start latency across the heaps, measured at the same time, milliseconds (median / p90)\n\n");
        sb.append(String.format(Locale.ROOT, "One JVM per heap (open files as the JVM sets them), all three alive at once; "
                + "%d starts per method and heap, handed out in batches of %d in one shuffled order across the three JVMs.%n%n",
                2 * starts, batch));
        sb.append(flatnessTable());
        sb.append("\n## Throughput from Java, starts per second (heap 256 MB, open files ")
                .append(throughputLimits).append(")\n\n");
        sb.append("| Method | 1 thread | 8 threads |\n|---|---:|---:|\n");
        Map<String, String> tputNames = Map.of("ours", "ours", "ours_raw", "ours, raw natives", "jdk", "JDK default",
                "posix_spawn", "C posix_spawn");
        for (String m : TPUT_METHODS) {
            double[] row = throughput.get(m);
            sb.append("| ").append(tputNames.get(m)).append(" | ").append(row == null ? "n/a" : rate(row[0]))
                    .append(" | ").append(row == null ? "n/a" : rate(row[1])).append(" |\n");
        }
        sb.append("\nEach cell: three shuffled rounds of ").append(opt.getOrDefault("tput-millis", "700"))
                .append(" ms, all threads starting and waiting at once.\n");

        sb.append("\n## Native floor (Google Benchmark), microseconds per start and reap\n\n");
        sb.append(nativeTable());

        sb.append("\n## Supervision from Java (heap 256 MB), nanoseconds per call\n\n");
        sb.append(supervisionTable());

        sb.append("\n## Footprint of the JVM over many starts (heap ").append(MEMORY_HEAP_MB)
                .append(" MB, ").append(MEMORY_THREADS).append(" threads, open files ").append(memoryLimits)
                .append(")\n\n");
        sb.append(memoryTable());

        if (!notes.isEmpty()) {
            sb.append("\n## Not measured\n\n");
            for (String n : notes) {
                sb.append("- ").append(n).append('\n');
            }
        }
        return sb.toString();
    }

    private String nativeTable() throws IOException {
        Path csv = Path.of(opt.get("native-csv"));
        if (!Files.exists(csv)) {
            return "Not measured: " + csv + " is missing.\n";
        }
        // name -> soft limit -> median of the repetitions
        Map<String, Map<String, String>> table = new LinkedHashMap<>();
        List<String> limits = new ArrayList<>();
        String unit = "us";
        for (String line : Files.readAllLines(csv)) {
            if (!line.startsWith("\"")) {
                continue;
            }
            String[] f = line.split(",");
            String name = f[0].replace("\"", "");
            if (!name.endsWith("_median")) {
                continue;
            }
            String[] parts = name.split("/");
            String limit = parts[1];
            if (!limits.contains(limit)) {
                limits.add(limit);
            }
            unit = f[4];
            table.computeIfAbsent(parts[0], k -> new LinkedHashMap<>())
                    .put(limit, String.format(Locale.ROOT, "%.1f", Double.parseDouble(f[2])));
        }
        // Random interleaving reports in any order: lowest limit first, and
        // the rows in the order of the program's own list.
        limits.sort((a, b) -> Long.compare(Long.parseLong(a), Long.parseLong(b)));
        List<String> order = List.of("unix_spawnProcess", "posix_spawn", "fork_execv");
        List<Map.Entry<String, Map<String, String>>> rows = new ArrayList<>(table.entrySet());
        rows.sort((a, b) -> Integer.compare(rank(order, a.getKey()), rank(order, b.getKey())));
        StringBuilder sb = new StringBuilder("| Start + reap of `/bin/true` |");
        for (String l : limits) {
            sb.append(" soft limit ").append(l).append(" |");
        }
        sb.append("\n|---|");
        sb.append("---:|".repeat(limits.size()));
        sb.append('\n');
        for (Map.Entry<String, Map<String, String>> row : rows) {
            sb.append("| `").append(row.getKey()).append("` |");
            for (String l : limits) {
                sb.append(' ').append(row.getValue().getOrDefault(l, "n/a")).append(" |");
            }
            sb.append('\n');
        }
        sb.append("\nMedian of 10 repetitions in a random interleaving of all benchmarks, wall-clock time (unit: ").append(unit)
                .append("), from a small native process: no JVM, so the trace is off.\n");
        return sb.toString();
    }

    private String supervisionTable() {
        StringBuilder sb = new StringBuilder("| Operation | ns per call |\n|---|---:|\n");
        String ping = supervision.get("ping");
        String isAlive = supervision.get("isalive");
        String isRunning = supervision.get("isrunning");
        sb.append("| ours `NativeProcess.isRunning()` on a running child | ")
                .append(isRunning == null ? "n/a" : ns(isRunning)).append(" |\n");
        sb.append("| ours `UnixProcessGlue.ping` on a running child | ").append(ping == null ? "n/a" : ns(ping))
                .append(" |\n");
        sb.append("| JDK `Process.isAlive()` on a running child | ").append(isAlive == null ? "n/a" : ns(isAlive))
                .append(" |\n");
        String trace = supervision.get("trace");
        if (trace != null) {
            String[] t = trace.split(" ");
            double stop = Double.parseDouble(t[0]);
            double pingEnded = Double.parseDouble(t[1]);
            sb.append("| ours `UnixProcessGlue.stop` on an ended record (writes one trace line) | ").append(ns(t[0])).append(" |\n");
            sb.append("| ours `UnixProcessGlue.ping` on an ended record (writes none) | ").append(ns(t[1])).append(" |\n");
            sb.append("| one trace line to java.util.logging, FINER discarded (difference) | ")
                    .append(String.format(Locale.ROOT, "%.0f", stop - pingEnded)).append(" |\n");
        } else {
            sb.append("| one trace line to java.util.logging, FINER discarded | n/a |\n");
        }
        sb.append("\nThe logger `tolvane.management.nativ.process` logs FINER: ")
                .append(supervision.getOrDefault("finerLogged", "?"))
                .append(" (default logging configuration).");
        String counts = supervision.get("tracecount");
        if (counts != null) {
            sb.append(" Trace lines written per call (counted in a separate pass with FINER on): ")
                    .append(counts.replace('=', ' ').replace(",", ", ")).append('.');
        }
        sb.append('\n');
        return sb.toString();
    }

    private String memoryTable() {
        String[] cycles = memory.get("cycles");
        StringBuilder sb = new StringBuilder();
        sb.append("| Starter | cycles | RSS, KiB: fresh / warm / after | malloc in use, KiB: fresh / warm / after |"
                + " open descriptors: fresh / warm / after | threads: fresh / warm / after |\n"
                + "|---|---:|---:|---:|---:|---:|\n");
        for (String key : List.of("ours", "JDK default")) {
            String[] v = memory.get(key);
            if (v == null || v.length < 12) {
                sb.append("| ").append(key).append(" | n/a | n/a | n/a | n/a | n/a |\n");
                continue;
            }
            sb.append("| ").append(key).append(" | ").append(cycles == null ? "?" : cycles[0]);
            for (int i : new int[] {0, 3, 1, 2}) {
                sb.append(" | ").append(v[i]).append(" / ").append(v[4 + i]).append(" / ").append(v[8 + i]);
            }
            sb.append(" |\n");
        }
        sb.append("\nFresh: before any start; warm: after ").append(MEMORY_WARMUP)
                .append(" cycles (the JIT's compiler threads, malloc arenas of the four threads and the JDK's "
                        + "reaper threads exist from then on); after: after the cycles counted in the table. "
                        + "Malloc in use (`mallinfo2`, all arenas) grows with a native leak; the resident size "
                        + "also keeps what freed blocks leave in the arenas. "
                        + "Ours: the public API (`start`, `waitFor`, `close`); JDK: `start().waitFor()` with "
                        + "nothing closed by hand. Measured after `System.gc()`; the two JVMs ran at the same time.\n");
        return sb.toString();
    }

    private static String plotData(List<Point> points) {
        StringBuilder sb = new StringBuilder();
        for (int soft : SOFT_LIMITS) {
            sb.append("# soft limit ").append(soft > 0 ? soft : "hard").append(": heap_mb");
            for (Method m : Method.values()) {
                sb.append(' ').append(m.name().toLowerCase(Locale.ROOT));
            }
            sb.append(" (median ms)\n");
            for (Point p : points) {
                if (p.requestedSoft != soft) {
                    continue;
                }
                sb.append(p.heapMb);
                for (Method m : Method.values()) {
                    Stats s = p.stats.get(m);
                    sb.append(' ').append(s == null ? "NaN" : ms(s.median));
                }
                sb.append('\n');
            }
            sb.append("\n\n");
        }
        return sb.toString();
    }

    private String machine() throws IOException {
        String cpu = "?";
        for (String line : Files.readAllLines(Path.of("/proc/cpuinfo"))) {
            if (line.startsWith("model name")) {
                cpu = line.substring(line.indexOf(':') + 1).trim();
                break;
            }
        }
        long memKb = meminfo("MemTotal:");
        String kernel = Files.readString(Path.of("/proc/sys/kernel/osrelease")).trim();
        String thp = readOr("/sys/kernel/mm/transparent_hugepage/enabled", "?");
        int i = thp.indexOf('[');
        if (i >= 0 && thp.indexOf(']') > i) {
            thp = thp.substring(i + 1, thp.indexOf(']'));
        }
        return String.format(Locale.ROOT,
                "%d cores (%s), %.1f GiB RAM, Linux %s, %s, %s %s, transparent huge pages: %s",
                Runtime.getRuntime().availableProcessors(), cpu, memKb / 1048576.0, kernel,
                opt.getOrDefault("glibc", "glibc ?"), System.getProperty("java.vm.name"),
                System.getProperty("java.vm.version"), thp);
    }

    // ---------------------------------------------------------------- helpers

    private static String ratio(Point p, Method against) {
        return ratio(p, Method.OURS, against);
    }

    private static String ratio(Point p, Method of, Method against) {
        Stats ours = p.stats.get(of);
        Stats other = p.stats.get(against);
        if (ours == null || other == null) {
            return "n/a";
        }
        return String.format(Locale.ROOT, "%.2f", ours.median / other.median);
    }

    private static int rank(List<String> order, String name) {
        int i = order.indexOf(name);
        return i < 0 ? order.size() : i;
    }

    private static String heapText(int mb) {
        return mb >= 1024 ? (mb / 1024) + " GB" : mb + " MB";
    }

    private static String ms(double nanos) {
        return String.format(Locale.ROOT, nanos < 1e7 ? "%.3f" : "%.1f", nanos / 1e6);
    }

    private static String ns(String nanos) {
        return String.format(Locale.ROOT, "%.0f", Double.parseDouble(nanos));
    }

    private static String rate(double perSecond) {
        return Double.isNaN(perSecond) ? "n/a" : String.format(Locale.ROOT, "%.0f", perSecond);
    }

    private static long[] longs(String[] words) {
        long[] v = new long[words.length];
        for (int i = 0; i < words.length; i++) {
            v[i] = Long.parseLong(words[i]);
        }
        return v;
    }

    private static long[] concat(List<long[]> parts) {
        long[] all = new long[parts.stream().mapToInt(a -> a.length).sum()];
        int at = 0;
        for (long[] part : parts) {
            System.arraycopy(part, 0, all, at, part.length);
            at += part.length;
        }
        return all;
    }

    private static long memAvailableKb() throws IOException {
        return meminfo("MemAvailable:");
    }

    private static long meminfo(String key) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/meminfo"))) {
            if (line.startsWith(key)) {
                return Long.parseLong(line.substring(key.length()).trim().split("\\s+")[0]);
            }
        }
        return -1;
    }

    private static String readOr(String path, String fallback) {
        try {
            return Files.readString(Path.of(path)).trim();
        } catch (IOException e) {
            return fallback;
        }
    }

    private static void progress(String text) {
        System.err.println("==> bench: " + text);
    }
}
