package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/**
 * Controls of the fault-injection shim that the {@code *FaultTest} classes run
 * under (their JVM is started with the shim preloaded), and direct calls of
 * the marshalling helpers. A fault armed here counts only the calls that the
 * chosen library makes on the arming Java thread.
 */
public final class FaultHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    /** Calls made by libnativeprocess. */
    public static final int NATIVEPROCESS = 0;
    /** Calls made by the JVM's own library. */
    public static final int JVM = 1;
    /** Calls made by anyone on the arming thread (the class library's natives among them). */
    public static final int ANY_CALLER = 2;

    /** Where a fault applies (fault_shim.h). */
    public static final int ANYWHERE = 0;
    public static final int PARENT = 1;
    public static final int CHILD = 2;

    /** Lookups succeed without these fields. */
    public static final int NULL_NAME = 1;
    public static final int NULL_DIR = 2;

    private FaultHooks() {}

    public static native boolean available();

    /**
     * Makes the {@code nth} call of {@code function} from {@code library} on this thread fail with
     * {@code error}, and the {@code count - 1} after it ({@code count < 0}: all later calls).
     */
    public static native void arm(String function, int library, int nth, int count, int error, int where,
            int shortLen, int nullFields);

    public static void arm(String function, int nth, int count, int error) {
        arm(function, NATIVEPROCESS, nth, count, error, ANYWHERE, -1, 0);
    }

    /** Disarms everything and clears the counters. */
    public static native void reset();

    public static native long calls(String function);

    public static native long injected(String function);

    /** Starts counting the heap blocks that libnativeprocess allocates minus frees on this thread. */
    public static native void trackHeap();

    public static native long liveBlocks();

    public static native String codeset();

    /** javaStrArrayToCStrArray, its entries back as Java strings, then ReleaseCStrArray. */
    public static native String[] strArray(String[] strings);

    /** strArray with the JVM's {@code nth} allocation on this thread failing during the conversion. */
    public static native String[] strArrayJvmMallocFailing(String[] strings, int nth);

    /** jByteArrArrayToCStrArray, its entries back as Java strings, then ReleaseCStrArray. */
    public static native String[] byteArrArray(byte[][] arrays);

    /** process_GetNativeStringFromJString (or ...FromArray when str is null) into size bytes. */
    public static native byte[] nativeString(String str, byte[] bytes, int size);

    public static native void throwException(int code, String message, int sysErr) throws Exception;
}
