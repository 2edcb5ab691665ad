package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/** Test-only natives (tests/jni/identity_hooks.cpp) that put a child JVM into conditions Java cannot make. */
public final class IdentityHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private IdentityHooks() {}

    /** Fills the descriptor table with copies of standard input; the number taken. */
    public static native int fillDescriptorTable();

    /** Closes what {@link #fillDescriptorTable} took. */
    public static native void releaseDescriptors();

    /** Makes the C library refuse every later thread started with default attributes. */
    public static native boolean refuseDefaultThreads();
}
