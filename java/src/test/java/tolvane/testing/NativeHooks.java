package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/** Test-only natives (libnativeprocess_testhooks) that reach the native trace directly. */
public final class NativeHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private NativeHooks() {}

    public static native void log(String message);

    public static native void logEntryExit(String name);

    public static native void logMany(int count);

    public static native void logWhileExceptionPending(String message);

    public static native void logFromUnattachedThread(String message, String outFile);

    public static native boolean isDebugEnabled();

    public static native boolean isEntryExitEnabled();
}
