package tolvane.testing;

import java.io.BufferedReader;
import java.nio.file.Files;
import java.nio.file.Path;
import tolvane.management.nativ.process.UnixProcessGlue;

/**
 * Child JVM: starts {@code sleep} detached, reports the started process, waits
 * for its end as a process that is not its child, and tries a detached start
 * that fails. Prints "KEY:value" lines and the trace records as "RECORD:".
 */
public final class DetachedCreateMain {
    private DetachedCreateMain() {}

    private static String parentOf(String pid) throws Exception {
        try (BufferedReader in = Files.newBufferedReader(Path.of("/proc/" + pid + "/stat"))) {
            String stat = in.readLine();
            return stat.substring(stat.lastIndexOf(')') + 2).split(" ")[1];
        }
    }

    public static void main(String[] args) throws Exception {
        try (RecordingHandler trace = new RecordingHandler("tolvane.management.nativ.process")) {
            long h = UnixProcessGlue.create("/bin/sleep", new String[] {"1"}, null, null, 20, null, 022, null, null, 0,
                    null, false, true);
            String pid = UnixProcessGlue.id(h);
            System.out.println("SELF:" + ProcessHandle.current().pid());
            System.out.println("PID:" + pid);
            System.out.println("PARENT:" + parentOf(pid));
            System.out.println("PING:" + UnixProcessGlue.ping(h));
            UnixProcessGlue.waitForTermination(h);
            System.out.println("AFTER:" + UnixProcessGlue.ping(h) + "," + UnixProcessGlue.getExitCode(h));
            UnixProcessGlue.done(h);
            try {
                UnixProcessGlue.create("/nonexistent/program", null, null, null, 20, null, 022, null, null, 0, null,
                        false, true);
            } catch (Exception e) {
                System.out.println("FAILED:" + e.getClass().getSimpleName() + "|" + e.getMessage());
            }
            for (String m : trace.messages()) {
                System.out.println("RECORD:" + m);
            }
        }
    }
}
