package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/** Test-only natives for the soak (tests/jni/soak_hooks.cpp). */
public final class SoakHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private SoakHooks() {}

    /** Native heap in use (the C library's allocator), in bytes. */
    public static native long mallocInUse();
}
