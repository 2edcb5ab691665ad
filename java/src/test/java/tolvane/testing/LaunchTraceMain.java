package tolvane.testing;

import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Child JVM of the launch tests: a failed and a good start while the child's
 * trace is on, then the trace switch of this JVM and the records that Java
 * logging received. Prints "KEY:value" lines and the records as "RECORD:".
 */
public final class LaunchTraceMain {
    private LaunchTraceMain() {}

    public static void main(String[] args) throws Exception {
        try (RecordingHandler trace = new RecordingHandler("tolvane.management.nativ.process")) {
            System.out.println("SELF:" + ProcessHandle.current().pid());
            try {
                UnixProcessGlue.create("/nonexistent/program", new String[] {"x"}, null, null, 20, null, 022, null,
                        null, 0, null, false, false);
            } catch (NativeProcessException e) {
                System.out.println("FAILED:" + e.getClass().getSimpleName());
            }
            long h = UnixProcessGlue.create("/bin/true", null, null, null, 20, null, 022, null, null, 0, null, false,
                    false);
            System.out.println("CHILD:" + UnixProcessGlue.id(h));
            UnixProcessGlue.waitForTermination(h);
            System.out.println("EXIT:" + UnixProcessGlue.getExitCode(h));
            UnixProcessGlue.done(h);
            System.out.println("DEBUG:" + NativeHooks.isDebugEnabled());
            for (String m : trace.messages()) {
                System.out.println("RECORD:" + m);
            }
        }
    }
}
