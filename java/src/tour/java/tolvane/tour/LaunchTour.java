package tolvane.tour;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.exception.NativeProcessException;

/** Tour of the two ways a start makes its child: in the JVM's memory, or by fork. */
final class LaunchTour {
    private LaunchTour() {}

    private static final int STARTS = 15;

    /** The child JVM of this step: times starts of /bin/true and prints the median in microseconds. */
    public static final class Timer {
        private Timer() {}

        public static void main(String[] args) throws NativeProcessException, InterruptedException {
            NativeLibraries.loadNativeProcess();
            long[] micros = new long[STARTS];
            for (int i = -3; i < STARTS; i++) {
                long t0 = System.nanoTime();
                try (NativeProcess p = ProcessRequest.of("/bin/true").inheritStandardStreams().start()) {
                    p.waitFor();
                }
                if (i >= 0) {
                    micros[i] = (System.nanoTime() - t0) / 1000;
                }
            }
            Arrays.sort(micros);
            System.out.println("MEDIAN:" + micros[STARTS / 2]);
        }
    }

    static void run() {
        Tour.step("How a start makes its child", "By default the child runs in the JVM's memory until its program\n"
                + "replaces it (clone with CLONE_VM | CLONE_VFORK, as the C library's posix_spawn\n"
                + "does): nothing of the JVM is copied, so a start costs the same whatever the heap.\n"
                + "__JNI_PROCESS_LAUNCH=fork, read at every start, makes the child by fork instead,\n"
                + "which copies the page tables of the whole JVM first. Where the system refuses\n"
                + "the first way, a start falls back to fork by itself (with one trace line).\n"
                + "A start that changes the user or group never shares the JVM's memory: its child\n"
                + "execs at once a small helper that the library carries, which prepares it in its\n"
                + "own address space.\n"
                + "Below: a JVM with a resident 1 GB heap starts /bin/true " + STARTS + " times each way.");
        try {
            for (String launch : new String[] {"default", "fork"}) {
                String median = timeIn(launch);
                System.out.println("   " + (launch.equals("fork") ? "by fork:              "
                        : "in the JVM's memory:  ") + median + " microseconds per start and wait (median)");
            }
        } catch (IOException | InterruptedException e) {
            System.out.println("   The launch tour failed: " + e);
        }
    }

    private static String timeIn(String launch) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("java.home") + "/bin/java");
        cmd.add("-Xms1g");
        cmd.add("-Xmx1g");
        cmd.add("-XX:+AlwaysPreTouch");
        cmd.add("-D" + NativeLibraries.DIR_PROPERTY + "=" + System.getProperty(NativeLibraries.DIR_PROPERTY, ""));
        cmd.add("-cp");
        cmd.add(System.getProperty("java.class.path"));
        cmd.add(Timer.class.getName());
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        pb.environment().put("__JNI_PROCESS_LAUNCH", launch);
        pb.environment().remove("__JNI_PROCESS_DEBUG");
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            p.waitFor();
            return "(no answer)";
        }
        for (String line : out.split("\n")) {
            if (line.startsWith("MEDIAN:")) {
                return line.substring("MEDIAN:".length());
            }
        }
        return "(failed: " + out.trim() + ")";
    }
}
