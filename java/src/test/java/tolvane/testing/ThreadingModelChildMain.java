package tolvane.testing;

import tolvane.management.nativ.process.linuxutil.ThreadUtil;

/**
 * Child JVM of the threading-model tests: the first two isPOSIXThreading calls
 * of a fresh library, each with the trace it wrote. With the argument
 * {@code refuse} no thread can be started for the first call.
 */
public final class ThreadingModelChildMain {
    private ThreadingModelChildMain() {}

    public static void main(String[] args) {
        if (args.length > 0 && args[0].equals("refuse") && !IdentityHooks.refuseDefaultThreads()) {
            System.out.println("could not refuse threads");
            return;
        }
        System.out.println("pid " + ProcessHandle.current().pid());
        try (RecordingHandler trace = new RecordingHandler("tolvane.management.nativ.process")) {
            for (int call = 1; call <= 2; call++) {
                trace.clear();
                boolean shared = ThreadUtil.isPOSIXThreading();
                System.out.println("call " + call + " " + shared + " " + trace.messages());
            }
        }
    }
}
