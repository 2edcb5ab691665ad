package tolvane.bench;

import java.util.List;
import java.util.Locale;
import tolvane.management.nativ.process.Limit;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * What bounding a child costs: start and wait of /bin/true through the public API with four
 * limits, no new privileges and death with the server (which the library's own thread makes)
 * against the same start without them, interleaved in shuffled batches in one JVM per heap.
 *
 * <p>{@code BoundsBench --java J --classpath CP --native-dir D --out FILE [--starts N] [--heaps
 * 256,1024,4096]} coordinates; the JVMs it starts run {@code BoundsBench starts N}.
 */
public final class BoundsBench {
    private static final String[] METHODS = {"plain", "bounded"};
    private static final int BATCH = 20;

    private static final ProcessRequest PLAIN = ProcessRequest.of("/bin/true");
    private static final ProcessRequest BOUNDED = ProcessRequest.of("/bin/true")
            .limit(Limit.OPEN_FILES, 1024, 1024).limit(Limit.CORE_SIZE, 0, 0)
            .limit(Limit.FILE_SIZE, 1L << 30, 1L << 30).limit(Limit.CPU_SECONDS, 60, 60)
            .noNewPrivileges().dieWithServer();

    private BoundsBench() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("starts")) {
            InterleavedStarts.run(METHODS, Integer.parseInt(args[1]), BATCH, 29, BoundsBench::startOnce);
        } else {
            coordinate(args);
        }
    }

    private static void startOnce(String method) throws Exception {
        try (NativeProcess p = (method.equals("plain") ? PLAIN : BOUNDED).start()) {
            p.waitFor();
            if (p.exitCode() != 0) {
                throw new IllegalStateException("/bin/true exited with " + p.exitCode());
            }
        }
    }

    private static void coordinate(String[] args) throws Exception {
        PassJvms jvms = new PassJvms(BoundsBench.class, args);
        int n = Integer.parseInt(jvms.option("--starts", "1000"));
        StringBuilder md = new StringBuilder();
        md.append("## Bounded starts through the public API\n\n");
        md.append("Start and wait of `/bin/true`, median / p90 µs, ").append(n)
                .append(" starts per method and heap after 300 warm-up starts each, methods interleaved in shuffled "
                        + "batches of ").append(BATCH).append(" in one JVM per heap (`-Xms`=`-Xmx`, `-XX:+AlwaysPreTouch`). "
                        + "Bounded: `.limit(OPEN_FILES, 1024, 1024).limit(CORE_SIZE, 0, 0).limit(FILE_SIZE, 1 GB, 1 GB)"
                        + ".limit(CPU_SECONDS, 60, 60).noNewPrivileges().dieWithServer()` (made by the library's starting "
                        + "thread); plain: the same start without them.\n\n");
        md.append("| Heap | bounded | plain | bounded/plain | load (1/5/15 min) |\n|---|---:|---:|---:|---|\n");
        for (String heapText : jvms.option("--heaps", "256,1024,4096").split(",")) {
            int heap = Integer.parseInt(heapText);
            String loadBefore = PassJvms.load();
            List<String> lines = jvms.run(heap, "starts", Integer.toString(n));
            String[] bounded = PassJvms.field(lines, "start bounded").split(" ");
            String[] plain = PassJvms.field(lines, "start plain").split(" ");
            md.append(String.format(Locale.ROOT, "| %s | %s / %s | %s / %s | %.2f | %s |%n", PassJvms.heapText(heap),
                    bounded[0], bounded[1], plain[0], plain[1],
                    Double.parseDouble(bounded[0]) / Double.parseDouble(plain[0]), loadBefore));
            System.err.println("heap " + heap + " MB: " + lines);
        }
        md.append("\nLoad after: ").append(PassJvms.load()).append(" (a shared 15-core machine).\n");
        jvms.write(md);
    }
}
