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
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;

/**
 * The start floor: start and wait of {@code /bin/true} (and of {@code /bin/echo hello} with three
 * pipes) through the public API, its raw natives, posix_spawn through java.lang.foreign, the
 * JDK's {@code ProcessBuilder}, CPython's {@code subprocess.run} and C's {@code posix_spawn} and
 * {@code vfork}+{@code execv} from a small C process, all measured in one run.
 *
 * <p>Per heap pass every peer is alive at once: the C process, the Python process, a JVM of the
 * newest JDK (release 22 or later, for the FFM cell) and one of the default JDK at that heap
 * ({@code -Xms}={@code -Xmx}, {@code -XX:+AlwaysPreTouch}); all are started for the pass and
 * ended after it. Each (peer, method) cell is warmed up, then measured in batches of
 * {@code --batch} starts, the batches of all cells in one shuffled order (seeded), so that a
 * change of the machine's load falls on every cell alike. Each peer times its own starts and
 * reports its own CPU (getrusage of itself and of its waited-for children) per batch. The whole
 * set of heap passes runs twice (pass A and B) to show how far a ratio moves between runs. Then,
 * apart from the passes, the kill figure in a JVM of the newest JDK.
 *
 * <p>Options ({@code --name value}): {@code --java --java-new --ffm-classes --classpath
 * --native-dir --bench-natives --c-peer --python --py-peer --out --work --glibc} (run.sh gives
 * them) and {@code --samples 400 --warmup 300 --batch 10 --heaps 256,1024,4096,16384 --passes 2
 * --seed 30 --kill 10000 --kill-heap 1024} ({@code FLOOR_ARGS} of run.sh; {@code --kill 0}
 * leaves the kill figure out). Fails only when a peer cannot run; the figures are never judged.
 */
public final class FloorBench {
    /** Memory a JVM needs beyond its heap, and what the machine keeps for everything else. */
    private static final long JVM_OVERHEAD_MB = 512;
    private static final long MACHINE_MARGIN_MB = 2048;
    /** The longest one answer of a peer may take before the peer is ended and the run fails. */
    private static final long ANSWER_DEADLINE_S = 300;

    private final Map<String, String> opt = new LinkedHashMap<>();
    private final ScheduledExecutorService watchdog = Executors.newSingleThreadScheduledExecutor(r -> {
        Thread t = new Thread(r, "floor-watchdog");
        t.setDaemon(true);
        return t;
    });
    private final Map<String, String> versions = new LinkedHashMap<>();

    private FloorBench(String[] args) {
        for (int i = 0; i + 1 < args.length; i += 2) {
            if (!args[i].startsWith("--")) {
                throw new IllegalArgumentException("expected --name value, got " + args[i]);
            }
            opt.put(args[i].substring(2), args[i + 1]);
        }
    }

    private String option(String name, String fallback) {
        return opt.getOrDefault(name, fallback);
    }

    private int intOption(String name, int fallback) {
        return Integer.parseInt(option(name, Integer.toString(fallback)));
    }

    public static void main(String[] args) throws Exception {
        new FloorBench(args).run();
    }

    // ------------------------------------------------------------------ peers

    /** One peer process and its command channel (one line out, one line back). */
    final class Peer implements AutoCloseable {
        final String name;
        final Process process;
        final BufferedWriter to;
        final BufferedReader from;
        final List<String> methods;

        Peer(String name, List<String> cmd) throws IOException {
            this.name = name;
            File log = new File(opt.get("work"), "floor-" + name + ".log");
            ProcessBuilder builder = new ProcessBuilder(cmd).redirectError(log);
            // The default trace: with these switches a started child would also
            // trace to its standard output, which is the command channel.
            builder.environment().remove("__JNI_PROCESS_DEBUG");
            builder.environment().remove("__JNI_PROCESS_ENTRYEXIT");
            process = builder.start();
            to = new BufferedWriter(new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8));
            from = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            try {
                methods = List.of(ask("methods"));
            } catch (IOException e) {
                process.destroyForcibly();
                throw e;
            }
        }

        /** Sends one command; the words of the answer after "ok". */
        String[] ask(String command) throws IOException {
            ScheduledFuture<?> deadline = watchdog.schedule(process::destroyForcibly, ANSWER_DEADLINE_S, TimeUnit.SECONDS);
            String line;
            try {
                to.write(command);
                to.newLine();
                to.flush();
                line = from.readLine();
            } finally {
                deadline.cancel(false);
            }
            if (line == null) {
                throw new IOException("peer " + name + " ended (or gave no answer to '" + command + "' in "
                        + ANSWER_DEADLINE_S + " s); see " + opt.get("work") + "/floor-" + name + ".log");
            }
            if (!line.startsWith("ok")) {
                throw new IOException("peer " + name + ", '" + command + "': " + line);
            }
            String rest = line.substring(2).trim();
            return rest.isEmpty() ? new String[0] : rest.split(" ");
        }

        @Override
        public void close() throws IOException {
            try {
                to.write("quit");
                to.newLine();
                to.flush();
            } catch (IOException gone) {
                // Already ended; it is waited for below.
            }
            try {
                if (!process.waitFor(30, TimeUnit.SECONDS)) {
                    process.destroyForcibly().waitFor();
                }
            } catch (InterruptedException e) {
                process.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    private List<String> jvmCommand(String java, int heapMb, boolean withFfm) {
        List<String> cmd = new ArrayList<>(List.of(java, "-Xms" + heapMb + "m", "-Xmx" + heapMb + "m",
                "-XX:+AlwaysPreTouch"));
        String cp = opt.get("classpath");
        if (withFfm) {
            // java.lang.foreign's downcalls are restricted: allowed here so that no warning is written.
            cmd.add("--enable-native-access=ALL-UNNAMED");
            cp = cp + File.pathSeparator + opt.get("ffm-classes");
        }
        cmd.addAll(List.of("-Dtolvane.native.dir=" + opt.get("native-dir"),
                "-Dtolvane.bench.natives=" + opt.get("bench-natives"), "-cp", cp, FloorPeer.class.getName()));
        return cmd;
    }

    private String newJava() {
        String j = option("java-new", "");
        return j.isEmpty() ? null : j;
    }

    // ------------------------------------------------------------------ cells

    /** A row of the tables: who starts, how, and the C cell it is compared with. */
    enum Row {
        C_SPAWN("C `posix_spawn` + `waitpid`", "c", "posix_spawn", false),
        C_VFORK("C `vfork` + `execv` + `waitpid`", "c", "vfork_exec", false),
        FFM("`posix_spawn` through FFM, JDK new", "new", "ffm", false),
        PYTHON("CPython `subprocess.run`", "py", "subprocess", false),
        RAW("raw natives (`create`, `waitForTermination`, `done`), JDK new", "new", "raw", false),
        API("public API (`start()`, `waitFor()`, `close()`), JDK new", "new", "api", false),
        API_OLD("public API, JDK old", "old", "api", false),
        JDK("`ProcessBuilder`, JDK new", "new", "jdk", false),
        JDK_OLD("`ProcessBuilder`, JDK old", "old", "jdk", false),
        C_SPAWN_PIPES("C `posix_spawn`, three `dup2` file actions", "c", "posix_spawn_pipes", true),
        C_VFORK_PIPES("C `vfork` + `dup2` × 3 + `execv`", "c", "vfork_exec_pipes", true),
        PYTHON_PIPES("CPython `subprocess.run(input=b\"\", capture_output=True)`", "py", "subprocess_pipes", true),
        API_PIPES("public API, 3 × `Redirect.PIPE`, streams read to their end, JDK new", "new", "api_pipes", true),
        API_COMMUNICATE("public API, 3 × `Redirect.PIPE`, `communicate(null)`, JDK new", "new", "api_communicate", true),
        JDK_PIPES("`ProcessBuilder`, streams read to their end, JDK new", "new", "jdk_pipes", true);

        final String title;
        final String peer;
        final String method;
        final boolean piped;

        Row(String title, String peer, String method, boolean piped) {
            this.title = title;
            this.peer = peer;
            this.method = method;
            this.piped = piped;
        }
    }

    /** What one cell gathered in one heap pass. */
    static final class Cell {
        final Row row;
        final Peer peer;
        final List<Long> samples = new ArrayList<>();
        long selfNs;
        long childrenNs;

        Cell(Row row, Peer peer) {
            this.row = row;
            this.peer = peer;
        }

        void batch(int n) throws IOException {
            String[] w = peer.ask("run " + row.method + " " + n);
            if (w.length != n + 2) {
                throw new IOException("peer " + peer.name + " gave " + (w.length - 2) + " times for " + n + " starts");
            }
            selfNs += Long.parseLong(w[0]);
            childrenNs += Long.parseLong(w[1]);
            for (int i = 2; i < w.length; i++) {
                samples.add(Long.parseLong(w[i]));
            }
        }

        Stats stats() {
            return Stats.of(samples.stream().mapToLong(Long::longValue).toArray());
        }

        double selfUs() {
            return selfNs / 1e3 / samples.size();
        }

        double childrenUs() {
            return childrenNs / 1e3 / samples.size();
        }
    }

    /** The outcome of one heap in one pass. */
    static final class HeapPass {
        final String pass;
        final int heapMb;
        final Map<Row, Cell> cells = new LinkedHashMap<>();
        final List<String> notes = new ArrayList<>();
        String loadBefore;
        String loadAfter;
        long seed;
        boolean skipped;

        HeapPass(String pass, int heapMb) {
            this.pass = pass;
            this.heapMb = heapMb;
        }

        Double median(Row r) {
            Cell c = cells.get(r);
            return c == null ? null : c.stats().median;
        }

        Double ratio(Row a, Row b) {
            Double x = median(a);
            Double y = median(b);
            return x == null || y == null ? null : x / y;
        }

        Double cpuRatio(Row a, Row b) {
            Cell x = cells.get(a);
            Cell y = cells.get(b);
            return x == null || y == null ? null : (x.selfUs() + x.childrenUs()) / (y.selfUs() + y.childrenUs());
        }
    }

    // -------------------------------------------------------------------- run

    private void run() throws Exception {
        int samples = intOption("samples", 400);
        int warmup = intOption("warmup", 300);
        int batch = intOption("batch", 10);
        int passes = intOption("passes", 2);
        long seed = Long.parseLong(option("seed", "30"));
        int[] heaps = Arrays.stream(option("heaps", "256,1024,4096,16384").split(",")).mapToInt(Integer::parseInt)
                .toArray();
        String machineBefore = machine();
        long t0 = System.nanoTime();
        List<HeapPass> all = new ArrayList<>();
        for (int p = 0; p < passes; p++) {
            String pass = Character.toString((char) ('A' + p));
            for (int heap : heaps) {
                HeapPass hp = new HeapPass(pass, heap);
                hp.seed = seed + 1000L * p + heap;
                heapPass(hp, samples, warmup, batch);
                all.add(hp);
            }
        }
        double passSeconds = (System.nanoTime() - t0) / 1e9;
        Map<String, String> kill = null;
        int killCount = intOption("kill", 10000);
        if (killCount > 0) {
            kill = killFigure(killCount, intOption("kill-heap", 1024));
        }
        watchdog.shutdownNow();
        String md = report(all, kill, machineBefore, samples, warmup, batch, passSeconds);
        Files.writeString(Path.of(opt.get("out")), md);
        System.out.print(md);
    }

    /** Free memory for new JVMs: the kernel's MemAvailable, in MB. */
    private static long memAvailableMb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/meminfo"))) {
            if (line.startsWith("MemAvailable:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", "")) / 1024;
            }
        }
        return 0;
    }

    private void heapPass(HeapPass hp, int samples, int warmup, int batch) throws Exception {
        long available = memAvailableMb();
        long oneJvm = hp.heapMb + JVM_OVERHEAD_MB;
        boolean both = available >= 2 * oneJvm + MACHINE_MARGIN_MB;
        boolean one = available >= oneJvm + MACHINE_MARGIN_MB;
        String newJava = newJava();
        System.err.printf(Locale.ROOT, "floor: pass %s, heap %s, %d MB available, seed %d%n", hp.pass,
                PassJvms.heapText(hp.heapMb), available, hp.seed);
        if (!one) {
            hp.skipped = true;
            hp.notes.add(String.format(Locale.ROOT, "skipped: %d MB available, a JVM of this heap needs about %d MB "
                    + "with %d MB left for the machine", available, oneJvm, MACHINE_MARGIN_MB));
            return;
        }
        Map<String, Peer> byName = new LinkedHashMap<>();
        try {
            byName.put("c", new Peer("c", List.of(opt.get("c-peer"))));
            byName.put("py", new Peer("py", List.of(option("python", "/usr/bin/python3"), opt.get("py-peer"))));
            versions.putIfAbsent("py", String.join(" ", byName.get("py").ask("info")));
            if (newJava != null) {
                byName.put("new", new Peer("new", jvmCommand(newJava, hp.heapMb, true)));
            } else {
                hp.notes.add("no JDK of release 22 or later was found: the FFM cell is left out and the default JDK "
                        + "runs the rows of the new one");
                byName.put("new", new Peer("new", jvmCommand(opt.get("java"), hp.heapMb, false)));
            }
            if (both && newJava != null) {
                byName.put("old", new Peer("old", jvmCommand(opt.get("java"), hp.heapMb, false)));
            } else if (newJava != null) {
                hp.notes.add(String.format(Locale.ROOT, "only the JVM of the new JDK at this heap: %d MB available, two "
                        + "JVMs need about %d MB with %d MB left for the machine", available, 2 * oneJvm, MACHINE_MARGIN_MB));
            }
            for (String j : List.of("new", "old")) {
                Peer p = byName.get(j);
                if (p != null) {
                    String[] info = p.ask("info");
                    versions.putIfAbsent(j, info[0]);
                    if (Long.parseLong(info[1]) < hp.heapMb * 9L / 10) {
                        throw new IOException("JVM " + j + " runs with " + info[1] + " MB, not " + hp.heapMb);
                    }
                }
            }
            for (Row r : Row.values()) {
                Peer p = byName.get(r.peer);
                if (p != null && p.methods.contains(r.method)) {
                    hp.cells.put(r, new Cell(r, p));
                }
            }
            hp.loadBefore = PassJvms.load();
            for (Cell c : hp.cells.values()) {
                for (int left = warmup; left > 0; left -= batch) {
                    c.batch(Math.min(batch, left));
                }
                c.samples.clear();
                c.selfNs = 0;
                c.childrenNs = 0;
            }
            List<Cell> order = new ArrayList<>();
            for (Cell c : hp.cells.values()) {
                for (int i = 0; i < samples; i += batch) {
                    order.add(c);
                }
            }
            Collections.shuffle(order, new Random(hp.seed));
            int[] done = new int[Row.values().length];
            for (Cell c : order) {
                int n = Math.min(batch, samples - done[c.row.ordinal()]);
                c.batch(n);
                done[c.row.ordinal()] += n;
            }
            hp.loadAfter = PassJvms.load();
        } finally {
            for (Peer p : byName.values()) {
                p.close();
            }
        }
    }

    /** The kill figure in its own JVM of the newest JDK; its KEY=VALUE words. */
    private Map<String, String> killFigure(int n, int heapMb) throws Exception {
        String java = newJava() != null ? newJava() : opt.get("java");
        System.err.printf(Locale.ROOT, "floor: kill figure, %d children, heap %s%n", n, PassJvms.heapText(heapMb));
        Map<String, String> out = new LinkedHashMap<>();
        out.put("heap", PassJvms.heapText(heapMb));
        out.put("load_before", PassJvms.load());
        try (Peer p = new Peer("kill", jvmCommand(java, heapMb, newJava() != null))) {
            out.put("version", p.ask("info")[0]);
            for (String kv : p.ask("kill " + n)) {
                int eq = kv.indexOf('=');
                out.put(kv.substring(0, eq), kv.substring(eq + 1));
            }
        }
        out.put("load_after", PassJvms.load());
        // The floor: the same kill from the small C process, by id and through pidfds, each
        // child collected with waitpid in the loop's order.
        System.err.printf(Locale.ROOT, "floor: kill floor in C, %d children twice%n", n);
        try (Peer c = new Peer("c-kill", List.of(opt.get("c-peer")))) {
            for (String kv : c.ask("kill " + n)) {
                int eq = kv.indexOf('=');
                out.put("c_" + kv.substring(0, eq), kv.substring(eq + 1));
            }
        }
        return out;
    }

    // ----------------------------------------------------------------- report

    private static String read(String file) {
        try {
            return Files.readString(Path.of(file)).trim();
        } catch (IOException e) {
            return "?";
        }
    }

    private String machine() throws IOException {
        String memTotal = Files.readAllLines(Path.of("/proc/meminfo")).stream().filter(l -> l.startsWith("MemTotal:"))
                .findFirst().map(l -> l.replaceAll("[^0-9]", "")).orElse("0");
        return String.format(Locale.ROOT, "%d processors, %.1f GB memory, Linux %s, %s", Runtime.getRuntime()
                .availableProcessors(), Long.parseLong(memTotal) / 1024.0 / 1024.0, read("/proc/sys/kernel/osrelease"),
                option("glibc", "glibc ?"));
    }

    /** "JDK 25": the feature release of the JVM that ran as {@code which}. */
    private String jdkName(String which) {
        String v = versions.getOrDefault(which, "?");
        return "JDK " + v.split("[.+-]", 2)[0];
    }

    private String jdkVersion(String which) {
        return "JDK " + versions.getOrDefault(which, "?");
    }

    private String title(Row r) {
        return r.title.replace("JDK new", jdkName("new")).replace("JDK old", jdkName("old"));
    }

    private static String thousands(String count) {
        return String.format(Locale.ROOT, "%,d", Long.parseLong(count));
    }

    private static String num(Double v, String format) {
        return v == null || v.isNaN() ? "–" : String.format(Locale.ROOT, format, v);
    }

    private String report(List<HeapPass> all, Map<String, String> kill, String machineBefore, int samples, int warmup,
            int batch, double passSeconds) {
        StringBuilder md = new StringBuilder();
        md.append("## The start floor: start and wait against C, CPython and the JDK\n\n");
        md.append("Machine: ").append(machineBefore).append("; ").append(jdkVersion("new")).append(" and ")
                .append(jdkVersion("old")).append(", CPython ").append(versions.getOrDefault("py", "?")).append(".\n\n");
        md.append("Start and wait of `/bin/true` (piped rows: `/bin/echo hello` with standard input, output and error "
                + "pipes, the input closed at once, both outputs read to their end, then the wait). Per heap pass every "
                + "peer is alive at once and started for that pass: a C process linked only against the C library, "
                + "`/usr/bin/python3`, a JVM of each JDK at the heap (`-Xms`=`-Xmx`, `-XX:+AlwaysPreTouch`). Each cell: ")
                .append(warmup).append(" warm-up starts, then ").append(samples).append(" starts in batches of ")
                .append(batch).append(", the batches of all cells in one shuffled order (seed per table). Each peer "
                + "times its own starts; CPU is getrusage of the peer (all its threads) and of its waited-for children "
                + "over the measured batches, per start. Ratios are of medians; the piped rows' floor is C "
                + "`posix_spawn` with three pipes. The heap passes ran twice (A, B), ")
                .append(String.format(Locale.ROOT, "%.0f s", passSeconds)).append(" in all.\n\n");
        for (HeapPass hp : all) {
            md.append("### Pass ").append(hp.pass).append(", heap ").append(PassJvms.heapText(hp.heapMb)).append("\n\n");
            for (String note : hp.notes) {
                md.append("Note: ").append(note).append(".\n\n");
            }
            if (hp.skipped) {
                continue;
            }
            md.append("Seed ").append(hp.seed).append("; load (1/5/15 min) ").append(hp.loadBefore).append(" at the start, ")
                    .append(hp.loadAfter).append(" at the end.\n\n");
            md.append("| peer / method | median µs | p90 µs | × C `posix_spawn` | × its C floor | CPU self µs | "
                    + "CPU children µs | CPU total µs |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
            for (Cell c : hp.cells.values()) {
                Stats s = c.stats();
                Row floor = c.row.piped ? Row.C_SPAWN_PIPES : Row.C_SPAWN;
                md.append(String.format(Locale.ROOT, "| %s | %.0f | %.0f | %s | %s | %.0f | %.0f | %.0f |%n", title(c.row),
                        s.median / 1e3, s.p90 / 1e3, num(hp.ratio(c.row, Row.C_SPAWN), "%.2f"),
                        num(hp.ratio(c.row, floor), "%.2f"), c.selfUs(), c.childrenUs(), c.selfUs() + c.childrenUs()));
            }
            md.append("\n");
        }
        summary(md, all);
        if (kill != null) {
            md.append(String.format(Locale.ROOT, "%nKill (target: every `onExit` action done within 0.1 s of the first "
                    + "`kill()`): the last one %.3f s after it, %s children; a C process's `kill(2)` loop and `waitpid` "
                    + "of as many: %.3f s.%n",
                    Double.parseDouble(kill.get("last_us")) / 1e6, thousands(kill.get("children")),
                    Double.parseDouble(kill.getOrDefault("c_kill_reaped_us", "NaN")) / 1e6));
        }
        if (kill != null) {
            md.append("\n### Kill\n\n");
            md.append(String.format(Locale.ROOT, "%s supervised children (`/bin/sleep 600` through the public API, each "
                    + "with an `onExit()` action that notes `System.nanoTime()`), %s, %s heap, started in %s s; open-files soft "
                    + "limit %s, %s descriptors open with all of them alive; then `kill()` of each in one loop, after the "
                    + "passes. Load %s before, %s after (the children's own ends count in it).%n%n",
                    thousands(kill.get("children")), jdkName("new"), kill.get("heap"), kill.get("start_s"),
                    thousands(kill.get("soft")), thousands(kill.get("fds")), kill.get("load_before"), kill.get("load_after")));
            if (kill.containsKey("note")) {
                md.append("Note: ").append(kill.get("note").replace('_', ' ')).append(".\n\n");
            }
            md.append("| figure | µs |\n|---|---:|\n");
            md.append("| kill loop (first `kill()` to the last one's return) | ").append(kill.get("loop_us")).append(" |\n");
            md.append("| per `kill()` | ").append(kill.get("per_kill_us")).append(" |\n");
            md.append("| first `kill()` to the last `onExit` action done | ").append(kill.get("last_us")).append(" |\n");
            md.append("| a child's own `kill()` to its action: median | ").append(kill.get("median_us")).append(" |\n");
            md.append("| the same, p99 | ").append(kill.get("p99_us")).append(" |\n");
            md.append("| the same, largest | ").append(kill.get("max_us")).append(" |\n");
            if (kill.containsKey("c_kill_loop_us")) {
                md.append("| C floor: `kill(2)` loop over the same number of `sleep` children | ")
                        .append(kill.get("c_kill_loop_us")).append(" |\n");
                md.append("| C floor: first `kill(2)` to the last child collected (`waitpid` in order) | ")
                        .append(kill.get("c_kill_reaped_us")).append(" |\n");
                md.append("| C floor: `pidfd_send_signal` loop | ").append(kill.get("c_pidfd_loop_us")).append(" |\n");
                md.append("| C floor: first signal to the last child collected | ").append(kill.get("c_pidfd_reaped_us"))
                        .append(" |\n");
            }
            md.append(String.format(Locale.ROOT, "%nThe last `onExit` action ran %.3f s after the first `kill()` "
                    + "(target ≤ 0.1 s).%n", Double.parseDouble(kill.get("last_us")) / 1e6));
            if (kill.containsKey("c_kill_reaped_us")) {
                md.append(String.format(Locale.ROOT, "A C process that kills as many children with `kill(2)` and collects "
                        + "them took %.3f s from the first signal to the last collection, %.3f s of it the loop itself.%n",
                        Double.parseDouble(kill.get("c_kill_reaped_us")) / 1e6,
                        Double.parseDouble(kill.get("c_kill_loop_us")) / 1e6));
            }
        }
        return md.toString();
    }

    /** One line of the summary: a ratio per heap and pass. */
    private interface Figure {
        Double of(HeapPass hp);
    }

    private void summary(StringBuilder md, List<HeapPass> all) {
        Map<String, Figure> figures = new LinkedHashMap<>();
        figures.put("public API / C `posix_spawn` (≤ 1.05)", hp -> hp.ratio(Row.API, Row.C_SPAWN));
        figures.put("public API / CPython `subprocess.run` (< 1)", hp -> hp.ratio(Row.API, Row.PYTHON));
        figures.put("raw natives / C `posix_spawn` (≤ 1.02)", hp -> hp.ratio(Row.RAW, Row.C_SPAWN));
        figures.put("API, three pipes / its C floor (≤ 1.05)", hp -> hp.ratio(Row.API_PIPES, Row.C_SPAWN_PIPES));
        figures.put("API CPU per start / C `posix_spawn`'s (≤ 1.1)", hp -> hp.cpuRatio(Row.API, Row.C_SPAWN));
        figures.put("FFM `posix_spawn` / C `posix_spawn`", hp -> hp.ratio(Row.FFM, Row.C_SPAWN));
        figures.put("C `vfork` / C `posix_spawn`", hp -> hp.ratio(Row.C_VFORK, Row.C_SPAWN));
        figures.put("CPython / C `posix_spawn`", hp -> hp.ratio(Row.PYTHON, Row.C_SPAWN));
        figures.put("public API / `ProcessBuilder` (same JDK)", hp -> hp.ratio(Row.API, Row.JDK));
        figures.put("public API, " + jdkName("old") + " / C `posix_spawn`", hp -> hp.ratio(Row.API_OLD, Row.C_SPAWN));
        figures.put("API `communicate(null)` / its C floor", hp -> hp.ratio(Row.API_COMMUNICATE, Row.C_SPAWN_PIPES));
        List<Integer> heaps = all.stream().map(hp -> hp.heapMb).distinct().toList();
        md.append("### Summary: each ratio in pass A and pass B\n\n");
        md.append("A `!` marks a pair that differs by more than 0.05.\n\n| figure (target) |");
        StringBuilder rule = new StringBuilder("|---|");
        for (int heap : heaps) {
            md.append(' ').append(PassJvms.heapText(heap)).append(" A / B |");
            rule.append("---:|");
        }
        md.append('\n').append(rule).append('\n');
        for (Map.Entry<String, Figure> f : figures.entrySet()) {
            md.append("| ").append(f.getKey()).append(" |");
            for (int heap : heaps) {
                List<Double> v = new ArrayList<>();
                for (HeapPass hp : all) {
                    if (hp.heapMb == heap && !hp.skipped) {
                        v.add(f.getValue().of(hp));
                    }
                }
                List<String> text = v.stream().map(x -> num(x, "%.2f")).toList();
                boolean apart = v.size() >= 2 && v.stream().allMatch(x -> x != null)
                        && Collections.max(v) - Collections.min(v) > 0.05;
                md.append(' ').append(text.isEmpty() ? "–" : String.join(" / ", text)).append(apart ? " !" : "").append(" |");
            }
            md.append('\n');
        }
        md.append("\nLoad (1/5/15 min) at the start and end of each heap pass:");
        for (HeapPass hp : all) {
            if (!hp.skipped) {
                md.append(' ').append(hp.pass).append(' ').append(PassJvms.heapText(hp.heapMb)).append(": ")
                        .append(hp.loadBefore).append(" → ").append(hp.loadAfter).append(';');
            }
        }
        md.setLength(md.length() - 1);
        md.append(" (").append(Runtime.getRuntime().availableProcessors()).append(" processors, shared).\n");
    }
}
