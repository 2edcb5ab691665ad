package tolvane.testing;

import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.ProcessStillActiveException;

/**
 * Child JVM of the trace tests of the lifecycle natives: runs each native once
 * on an adopted process and on itself, then prints every trace record as
 * "RECORD:<message>".
 */
public final class LifecycleTraceMain {
    private LifecycleTraceMain() {}

    public static void main(String[] args) throws Exception {
        try (RecordingHandler h = new RecordingHandler("tolvane.management.nativ.process");
                NonChildProcess p = NonChildProcess.start(30)) {
            long handle = UnixProcessGlue.recreate(p.pidText());
            UnixProcessGlue.id(handle);
            UnixProcessGlue.ping(handle);
            try {
                UnixProcessGlue.getExitCode(handle);
            } catch (ProcessStillActiveException expected) {
                // it runs on
            }
            UnixProcessGlue.stop(handle);
            UnixProcessGlue.waitForTermination(handle);
            UnixProcessGlue.getExitCode(handle);
            UnixProcessGlue.kill(handle);
            UnixProcessGlue.pokeVMThreadDump(handle);
            UnixProcessGlue.done(handle);
            long self = UnixProcessGlue.createSelf();
            UnixProcessGlue.done(self);
            for (String m : h.messages()) {
                System.out.println("RECORD:" + m);
            }
        }
    }
}
