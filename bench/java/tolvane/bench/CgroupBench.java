package tolvane.bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import tolvane.management.nativ.process.CgroupLimits;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * Start and wait of /bin/true in a control group against a plain start, interleaved in one JVM:
 * into an existing v2 group (clone3 with CLONE_INTO_CGROUP), into an existing v1 memory group
 * (the child writes its id), and with a group of its own (mkdir in each hierarchy, the limits,
 * the start, the usage read at the end, the removal). Needs root and a mounted hierarchy; makes
 * {@code tolvane-bench-<pid>} under its own group in each hierarchy and removes it.
 *
 * <p>{@code CgroupBench N OUT} writes a Markdown table to OUT and prints it.
 */
public final class CgroupBench {
    private static final int BATCH = 20;

    private CgroupBench() {}

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        String name = "tolvane-bench-" + ProcessHandle.current().pid();
        List<Path> parents = new ArrayList<>();
        Path v2 = null;
        Path memory = null;
        for (String line : Files.readAllLines(Path.of("/proc/self/cgroup"))) {
            String[] f = line.split(":", 3);
            if (f[1].startsWith("name=")) {
                continue;
            }
            boolean unified = f[1].isEmpty();
            Path mount = Path.of("/sys/fs/cgroup", unified ? "unified" : f[1]);
            if (unified && !Files.exists(mount)) {
                mount = Path.of("/sys/fs/cgroup");
            }
            Path p = mount.resolve(f[2].substring(1)).resolve(name);
            Files.createDirectories(p);
            parents.add(p);
            if (unified) {
                v2 = p;
            } else if (f[1].equals("memory")) {
                memory = p;
            }
        }
        try {
            Path own = v2 != null ? v2 : parents.get(0);
            Path v2Existing = v2 == null ? null : Files.createDirectories(v2.resolve("existing"));
            Path v1Existing = memory == null ? null : Files.createDirectories(memory.resolve("existing"));
            CgroupLimits limits = CgroupLimits.NONE.memoryMax(256L << 20).tasksMax(64);
            List<String> methods = new ArrayList<>(List.of("plain"));
            if (v2Existing != null) {
                methods.add("v2-group");
            }
            if (v1Existing != null) {
                methods.add("v1-group");
            }
            methods.add("own-group");
            Path v2e = v2Existing;
            Path v1e = v1Existing;
            double[] load0 = load();
            java.io.ByteArrayOutputStream captured = new java.io.ByteArrayOutputStream();
            java.io.PrintStream out = System.out;
            System.setOut(new java.io.PrintStream(captured, true));
            try {
                InterleavedStarts.run(methods.toArray(new String[0]), n, BATCH, 28, m -> {
                    ProcessRequest r = ProcessRequest.of("/bin/true");
                    switch (m) {
                        case "v2-group" -> r.cgroup(v2e);
                        case "v1-group" -> r.cgroup(v1e);
                        case "own-group" -> r.ownCgroup(own, limits);
                        default -> { }
                    }
                    try (NativeProcess p = r.start()) {
                        p.waitFor();
                        if (p.exitCode() != 0) {
                            throw new IllegalStateException("/bin/true exited with " + p.exitCode());
                        }
                    }
                });
            } finally {
                System.setOut(out);
            }
            double[] load1 = load();
            StringBuilder md = new StringBuilder();
            md.append("## Starts in control groups\n\n");
            md.append(String.format(Locale.ROOT, "Start and wait of /bin/true, %d each, interleaved in batches of %d; "
                    + "load average before %.2f, after %.2f (%d processors).%n%n", n, BATCH, load0[0], load1[0],
                    Runtime.getRuntime().availableProcessors()));
            md.append("| method | median µs | p90 µs | median / plain |\n|---|---:|---:|---:|\n");
            double plain = 0;
            for (String line : captured.toString().split("\n")) {
                String[] f = line.trim().split(" ");
                if (f.length != 4 || !f[0].equals("start")) {
                    continue;
                }
                double median = Double.parseDouble(f[2]);
                if (f[1].equals("plain")) {
                    plain = median;
                }
                md.append(String.format(Locale.ROOT, "| %s | %.1f | %s | %.2f |%n", f[1], median, f[3], median / plain));
            }
            Files.writeString(Path.of(args[1]), md.toString());
            System.out.print(md);
        } finally {
            for (Path p : parents) {
                removeTree(p);
            }
        }
    }

    private static double[] load() throws IOException {
        String[] f = Files.readString(Path.of("/proc/loadavg")).split(" ");
        return new double[] {Double.parseDouble(f[0]), Double.parseDouble(f[1])};
    }

    private static void removeTree(Path p) throws IOException {
        if (!Files.isDirectory(p)) {
            return;
        }
        try (var s = Files.list(p)) {
            for (Path c : s.filter(Files::isDirectory).toList()) {
                removeTree(c);
            }
        }
        Files.deleteIfExists(p);
    }
}
