package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/** Test-only natives that call ThrowException directly (tests/jni/exception_hooks.cpp). */
public final class ExceptionHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private ExceptionHooks() {}

    /** Always throws: the class that {@code code} selects, with the composed message. */
    public static native void throwException(int code, String message, int sysErr) throws Exception;

    /** Raises an IllegalStateException, then calls ThrowException over it. */
    public static native void throwOverPending(int code) throws Exception;
}
