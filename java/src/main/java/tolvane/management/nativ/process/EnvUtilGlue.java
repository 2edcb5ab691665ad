package tolvane.management.nativ.process;

/**
 * Internal: the raw natives that read the environment of the process the JVM runs in, as the C
 * library holds it, in UTF-8; use {@link CurrentProcess#getenv(String)} and
 * {@link CurrentProcess#environment()} instead (this class answers "" for an unset variable).
 * Neither method throws.
 */
public final class EnvUtilGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    private EnvUtilGlue() {}

    /**
     * The value of a variable.
     *
     * @param name the variable's name
     * @return its value; the empty string when it is unset, empty, or the name is null
     */
    public static native String native_getenv(String name);

    /**
     * Every entry "NAME=value" in the order of the environment.
     *
     * @return the entries; null when the environment is empty
     */
    public static native String[] native_getentireenv();
}
