package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;

/** Test-only natives that run the string and array conversions (tests/jni/marshalling_hooks.cpp). */
public final class MarshallingHooks {
    static {
        NativeLibraries.loadNativeProcess();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private MarshallingHooks() {}

    /** The native string array of {@code strings}: one byte[] per entry, null for a null entry. */
    public static native byte[][] strings(String[] strings);

    /** The native string array of {@code arrays}, as for {@link #strings}. */
    public static native byte[][] byteArrays(byte[][] arrays);

    /** {@code text} converted into a buffer of {@code size} bytes. */
    public static native byte[] string(String text, int size);

    /** {@code bytes} converted into a buffer of {@code size} bytes. */
    public static native byte[] byteArray(byte[] bytes, int size);

    /** Growth of the C heap in use after converting and releasing {@code strings} {@code rounds} times. */
    public static native long heapGrowth(String[] strings, int rounds);
}
