package tolvane.bench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;

/**
 * Pipes through the public API against {@code ProcessBuilder}, which always makes three: start
 * and wait of /bin/true with three pipes at 256 MB, 1 GB and 4 GB resident heaps (one JVM per
 * heap, methods interleaved in shuffled batches), and 1 GB through {@code cat} both ways (a
 * writer thread, the reader in the calling thread), through the API's streams, its channels and
 * the JDK's streams.
 *
 * <p>{@code PipesBench --java J --classpath CP --native-dir D --out FILE} coordinates; the JVMs
 * it starts run {@code PipesBench starts N} or {@code PipesBench throughput MB} and print one
 * result per line.
 */
public final class PipesBench {
    private static final String[] START_METHODS = {"api", "jdk"};
    private static final String[] FLOW_METHODS = {"api-streams", "api-channels", "jdk"};
    private static final int BATCH = 20;
    private static final int CHUNK = 64 * 1024;

    private PipesBench() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("starts")) {
            starts(Integer.parseInt(args[1]));
        } else if (args[0].equals("throughput")) {
            throughput(Integer.parseInt(args[1]));
        } else {
            coordinate(args);
        }
    }

    // ------------------------------------------------------------ worker side

    private static final ProcessRequest THREE_PIPES = ProcessRequest.of("/bin/true").standardInput(Redirect.PIPE)
            .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE);

    private static void startOnce(String method) throws Exception {
        int code;
        if (method.equals("api")) {
            try (NativeProcess p = THREE_PIPES.start()) {
                p.waitFor();
                code = p.exitCode();
            }
        } else {
            Process p = new ProcessBuilder("/bin/true").start();
            code = p.waitFor();
            p.getOutputStream().close();
            p.getInputStream().close();
            p.getErrorStream().close();
        }
        if (code != 0) {
            throw new IllegalStateException("/bin/true exited with " + code);
        }
    }

    private static void starts(int n) throws Exception {
        InterleavedStarts.run(START_METHODS, n, BATCH, 19, PipesBench::startOnce);
    }

    /** Writes {@code bytes} in chunks from another thread, returns the writer's future. */
    private static CompletableFuture<Void> writeAsync(OutputStream out, long bytes) {
        return CompletableFuture.runAsync(() -> {
            byte[] chunk = new byte[CHUNK];
            try (out) {
                for (long left = bytes; left > 0; left -= CHUNK) {
                    out.write(chunk, 0, (int) Math.min(CHUNK, left));
                }
            } catch (IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        });
    }

    private static long readAll(InputStream in) throws IOException {
        byte[] buffer = new byte[CHUNK];
        long total = 0;
        for (int n; (n = in.read(buffer)) > 0;) {
            total += n;
        }
        return total;
    }

    /** Seconds for `bytes` through cat with the method. */
    private static double flowOnce(String method, long bytes) throws Exception {
        long t0 = System.nanoTime();
        long got;
        if (method.equals("jdk")) {
            Process p = new ProcessBuilder("/bin/cat").redirectError(ProcessBuilder.Redirect.DISCARD).start();
            CompletableFuture<Void> writer = writeAsync(p.getOutputStream(), bytes);
            try (InputStream in = p.getInputStream()) {
                got = readAll(in);
            }
            writer.join();
            p.waitFor();
        } else {
            try (NativeProcess p = ProcessRequest.of("/bin/cat").standardInput(Redirect.PIPE)
                    .standardOutput(Redirect.PIPE).start()) {
                if (method.equals("api-streams")) {
                    CompletableFuture<Void> writer = writeAsync(p.standardInput(), bytes);
                    got = readAll(p.standardOutput());
                    writer.join();
                } else {
                    Pipe.SinkChannel sink = p.standardInputChannel();
                    CompletableFuture<Void> writer = CompletableFuture.runAsync(() -> {
                        ByteBuffer chunk = ByteBuffer.allocateDirect(CHUNK);
                        try (sink) {
                            for (long left = bytes; left > 0; left -= CHUNK) {
                                chunk.clear().limit((int) Math.min(CHUNK, left));
                                while (chunk.hasRemaining()) {
                                    sink.write(chunk);
                                }
                            }
                        } catch (IOException e) {
                            throw new java.io.UncheckedIOException(e);
                        }
                    });
                    ByteBuffer buffer = ByteBuffer.allocateDirect(CHUNK);
                    Pipe.SourceChannel source = p.standardOutputChannel();
                    got = 0;
                    for (int n; (n = source.read(buffer.clear())) > 0;) {
                        got += n;
                    }
                    writer.join();
                }
                p.waitFor();
            }
        }
        double seconds = (System.nanoTime() - t0) / 1e9;
        if (got != bytes) {
            throw new IllegalStateException(method + ": " + got + " bytes came back of " + bytes);
        }
        return seconds;
    }

    private static void throughput(int megabytes) throws Exception {
        long bytes = megabytes * 1024L * 1024L;
        for (String m : FLOW_METHODS) {
            flowOnce(m, 64L * 1024 * 1024);  // warm-up
        }
        Map<String, List<Double>> rates = new LinkedHashMap<>();
        for (String m : FLOW_METHODS) {
            rates.put(m, new ArrayList<>());
        }
        Random random = new Random(23);
        List<String> order = new ArrayList<>(List.of(FLOW_METHODS));
        for (int round = 0; round < 3; round++) {
            Collections.shuffle(order, random);
            for (String m : order) {
                rates.get(m).add(megabytes / flowOnce(m, bytes));
            }
        }
        for (String m : FLOW_METHODS) {
            List<Double> r = rates.get(m);
            Collections.sort(r);
            System.out.printf(Locale.ROOT, "flow %s %.0f %.0f%n", m, r.get(r.size() / 2), r.get(r.size() - 1));
        }
    }

    // ------------------------------------------------------- coordinator side

    private static void coordinate(String[] args) throws Exception {
        PassJvms jvms = new PassJvms(PipesBench.class, args);
        int n = Integer.parseInt(jvms.option("--starts", "600"));
        int megabytes = Integer.parseInt(jvms.option("--megabytes", "1024"));
        StringBuilder md = new StringBuilder();
        md.append("## Pipes through the public API\n\n");
        md.append("Start and wait of `/bin/true` with three pipes, median / p90 µs, ").append(n)
                .append(" starts per method and heap after 300 warm-up starts each, methods interleaved in shuffled "
                        + "batches of ").append(BATCH).append(" in one JVM per heap (`-Xms`=`-Xmx`, `-XX:+AlwaysPreTouch`). "
                        + "API: `ProcessRequest.of(\"/bin/true\")` with `Redirect.PIPE` for all three streams, `start()`, "
                        + "`waitFor()`, `close()` (which closes the pipes); JDK: `new ProcessBuilder(\"/bin/true\").start()`, "
                        + "`waitFor()`, its three streams closed.\n\n");
        md.append("| Heap | API, 3 pipes | JDK default | API/JDK | load (1/5/15 min) |\n|---|---:|---:|---:|---|\n");
        for (int heap : PassJvms.HEAPS_MB) {
            String loadBefore = PassJvms.load();
            List<String> lines = jvms.run(heap, "starts", Integer.toString(n));
            String[] api = PassJvms.field(lines, "start api").split(" ");
            String[] jdk = PassJvms.field(lines, "start jdk").split(" ");
            md.append(String.format(Locale.ROOT, "| %s | %s / %s | %s / %s | %.2f | %s |%n",
                    PassJvms.heapText(heap), api[0], api[1], jdk[0], jdk[1],
                    Double.parseDouble(api[0]) / Double.parseDouble(jdk[0]), loadBefore));
            System.err.println("heap " + heap + " MB: " + lines);
        }
        String loadBefore = PassJvms.load();
        List<String> flow = jvms.run(1024, "throughput", Integer.toString(megabytes));
        System.err.println("throughput: " + flow);
        md.append("\n").append(megabytes).append(" MB through `cat` (a writer thread, 64 KB writes; the reader in the calling "
                + "thread, 64 KB reads; from the start to the end of the output and the child's end), median / best of 3 "
                + "rounds in shuffled order, MB/s, 1 GB heap:\n\n");
        md.append("| Method | MB/s | against the JDK |\n|---|---:|---:|\n");
        double jdk = Double.parseDouble(PassJvms.field(flow, "flow jdk").split(" ")[0]);
        String[][] rows = {{"api-streams", "API, `standardInput()` / `standardOutput()` streams"},
            {"api-channels", "API, `standardInputChannel()` / `standardOutputChannel()`, direct buffers"},
            {"jdk", "JDK, `getOutputStream()` / `getInputStream()`"}};
        for (String[] row : rows) {
            String[] v = PassJvms.field(flow, "flow " + row[0]).split(" ");
            md.append(String.format(Locale.ROOT, "| %s | %s / %s | %.2f |%n", row[1], v[0], v[1],
                    Double.parseDouble(v[0]) / jdk));
        }
        md.append("\nLoad before the throughput pass: ").append(loadBefore).append(" (a shared 15-core machine).\n");
        jvms.write(md);
    }
}
