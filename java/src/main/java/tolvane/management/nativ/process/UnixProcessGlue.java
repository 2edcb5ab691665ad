package tolvane.management.nativ.process;

import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Native methods of {@code libnativeprocess} for processes: starting and
 * supervising them, and the identity of the process the JVM runs in.
 *
 * <p>Every failure is thrown as a subclass of {@link NativeProcessException}
 * whose message ends, where the system gave an error number, in that number and
 * the system's text for it.
 */
public final class UnixProcessGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    private UnixProcessGlue() {}

    // --- Identity of the current process ------------------------------------
    // The getters report the real user and group of the process. The setters
    // change the user or group id of the whole JVM, every thread at once; a
    // privileged process cannot return to its old ids afterwards, and changing
    // the user neither changes the group nor the supplementary groups.

    /** The name of the process's real user, in UTF-8 as the user database holds it. */
    public static native String getCurrentProcessUser() throws NativeProcessException;

    /** The name of the process's real group. */
    public static native String getCurrentProcessGroup() throws NativeProcessException;

    /** The home directory of the process's real user; "/" when its entry has none. */
    public static native String getCurrentProcessUserOSHomeDir() throws NativeProcessException;

    /** Makes the process run as {@code user} (an {@code AccessDeniedException} when the system refuses). */
    public static native void setCurrentProcessUser(String user) throws NativeProcessException;

    /** Makes the process run with the group {@code group}. */
    public static native void setCurrentProcessGroup(String group) throws NativeProcessException;
    // --- end of identity ----------------------------------------------------
}
