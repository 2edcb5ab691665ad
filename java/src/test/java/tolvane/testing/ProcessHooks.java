package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/** Test-only natives about the test JVM's own process (tests/jni/process_hooks.cpp). */
public final class ProcessHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private ProcessHooks() {}

    /** Drops this whole JVM to the user and its primary group; 0 or the errno. */
    public static native int becomeUser(String user);

    /** Makes this JVM the reaper of its orphaned descendants; 0 or the errno. */
    public static native int becomeSubreaper();

    /** Waits for a child of this JVM; its raw wait status, or -errno. */
    public static native int reap(int pid);

    /** Collects any ended child without blocking: its id, 0 when none has ended, or -errno. */
    public static native int reapAnyNow();

    /** Ignores SIGCHLD in this JVM (the kernel then collects every child itself), or restores it; 0 or the errno. */
    public static native int ignoreChildSignal(boolean ignore);
}
