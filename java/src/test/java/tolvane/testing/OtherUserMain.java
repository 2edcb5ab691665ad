package tolvane.testing;

import tolvane.management.nativ.process.UnixProcessGlue;

/**
 * Child JVM: adopts another user's process while it still runs as root, then
 * drops itself to user {@code daemon} and calls every native on it. Prints
 * "OP:<name>:ok" or "OP:<name>:<exception class>|<message>" per call.
 */
public final class OtherUserMain {
    private OtherUserMain() {}

    interface Call {
        void run() throws Exception;
    }

    private static void op(String name, Call call) {
        try {
            call.run();
            System.out.println("OP:" + name + ":ok");
        } catch (Exception e) {
            System.out.println("OP:" + name + ":" + e.getClass().getSimpleName() + "|" + e.getMessage());
        }
    }

    public static void main(String[] args) throws Exception {
        String pid = args[0];
        long h = UnixProcessGlue.recreate(pid);
        int err = ProcessHooks.becomeUser("daemon");
        System.out.println("BECAME:" + err);
        op("ping", () -> UnixProcessGlue.ping(h));
        op("stop", () -> UnixProcessGlue.stop(h));
        op("kill", () -> UnixProcessGlue.kill(h));
        op("pokeVMThreadDump", () -> UnixProcessGlue.pokeVMThreadDump(h));
        op("getExitCode", () -> UnixProcessGlue.getExitCode(h));
        op("waitForTermination", () -> UnixProcessGlue.waitForTermination(h));
        op("waitForTerminationWithTimeout", () -> UnixProcessGlue.waitForTerminationWithTimeout(h, 5));
        op("recreate", () -> UnixProcessGlue.recreate(pid));
        op("id", () -> System.out.println("ID:" + UnixProcessGlue.id(h)));
        UnixProcessGlue.done(h);
    }
}
