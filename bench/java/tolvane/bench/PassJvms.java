package tolvane.bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * What the public API's benchmark passes share on their coordinating side: their options, one
 * worker JVM per heap running the pass's own class, the worker's "KEY values" lines, the load.
 */
final class PassJvms {
    static final int[] HEAPS_MB = {256, 1024, 4096};

    private final Class<?> worker;
    private final Map<String, String> opt = new LinkedHashMap<>();

    /** {@code args}: {@code --java PATH --classpath CP --native-dir DIR --out MD} and the pass's own. */
    PassJvms(Class<?> worker, String[] args) {
        this.worker = worker;
        for (int i = 0; i + 1 < args.length; i += 2) {
            opt.put(args[i], args[i + 1]);
        }
    }

    String option(String name, String fallback) {
        return opt.getOrDefault(name, fallback);
    }

    /** Runs the worker class in a JVM with a resident heap of {@code heapMb}; its output lines. */
    List<String> run(int heapMb, String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>(List.of(opt.get("--java"), "-Xms" + heapMb + "m", "-Xmx" + heapMb + "m",
                "-XX:+AlwaysPreTouch", "-Dtolvane.native.dir=" + opt.get("--native-dir"), "-cp", opt.get("--classpath"),
                worker.getName()));
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        List<String> lines = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).lines().toList();
        if (p.waitFor() != 0) {
            throw new IOException("benchmark JVM failed: " + cmd + "\n" + lines);
        }
        return lines;
    }

    /** Writes the pass's section to {@code --out} and shows it. */
    void write(CharSequence md) throws IOException {
        Files.writeString(Path.of(opt.get("--out")), md);
        System.out.print(md);
    }

    /** What follows {@code key} on the first line that starts with it; "n/a" when none does. */
    static String field(List<String> lines, String key) {
        return lines.stream().filter(l -> l.startsWith(key + " ")).findFirst().map(l -> l.substring(key.length() + 1))
                .orElse("n/a");
    }

    /** The 1, 5 and 15 minute load averages. */
    static String load() throws IOException {
        String l = Files.readString(Path.of("/proc/loadavg")).trim();
        return l.substring(0, l.lastIndexOf(' ', l.lastIndexOf(' ') - 1));
    }

    static String heapText(int heapMb) {
        return heapMb >= 1024 ? heapMb / 1024 + " GB" : heapMb + " MB";
    }
}
