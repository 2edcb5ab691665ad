package tolvane.management.nativ.process;

import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Internal: the raw natives of {@code libnativeprocess} for processes, exactly as the library
 * exports them; use {@link ProcessRequest}, {@link NativeProcess} and {@link CurrentProcess}
 * instead. They start and supervise processes and answer the identity of the process the JVM
 * runs in, with raw native handles and none of the API's guarantees (see the package
 * description for why the class is public).
 *
 * <p>Every failure is thrown as a subclass of {@link NativeProcessException}
 * whose message ends, where the system gave an error number, in that number and
 * the system's text for it.
 *
 * <p>A process is known by a native handle: a {@code long} that {@link #create},
 * {@link #recreate} or {@link #createSelf} returns and that {@link #done} releases,
 * exactly once, when no other call on it is in progress or can still start.
 */
public final class UnixProcessGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    private UnixProcessGlue() {}

    // --- Processes: start, adopt, supervise, signal and release ------------

    /**
     * Starts a process and returns its handle.
     *
     * @param executable program to run: a path, or a name looked up along {@code PATH}
     * @param argv arguments after the program's name, or null
     * @param envp {@code NAME=value} entries added to the inherited environment, or null
     * @param workingDirectory directory the process starts in, or null for this one's
     * @param priority scheduling priority; the nice value becomes {@code priority - 20}
     * @param stdHandleFiles redirect names for standard input, output and error
     *     (a leading {@code !} truncates), null entries for no redirect, or null
     * @param umask file-creation mask of the process
     * @param groupName group to run as, or null
     * @param userName user to run as, or null
     * @param processGroup process group to join; 0 makes the process a group leader
     * @param opaqueText text kept with the start data and not interpreted, or null
     * @param inheritStdHandles true: ignore {@code stdHandleFiles}, keep this process's streams
     * @param detached true: start the process detached from this one
     * @return the new process's handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native long create(String executable, String[] argv, String[] envp, String workingDirectory,
            int priority, String[] stdHandleFiles, long umask, String groupName, String userName,
            int processGroup, String opaqueText, boolean inheritStdHandles, boolean detached)
            throws NativeProcessException;

    /**
     * Adopts the running process with the given decimal id.
     *
     * @param processId the process id as decimal text
     * @return the process's handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native long recreate(String processId) throws NativeProcessException;

    /**
     * A handle for the current process itself; it can be pinged and signalled, never waited on.
     *
     * @return the handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native long createSelf() throws NativeProcessException;

    /**
     * The process id, as decimal text.
     *
     * @param handle the process's handle
     * @return the id
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native String id(long handle) throws NativeProcessException;

    /**
     * Returns once the process has ended.
     *
     * @param handle the process's handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void waitForTermination(long handle) throws NativeProcessException;

    /**
     * Waits at most {@code timeoutSeconds} (-1: no limit) for the process to end, looking every 2
     * seconds.
     *
     * @param handle the process's handle
     * @param timeoutSeconds how long to wait at most; -1 for no limit
     * @throws tolvane.management.nativ.process.exception.ProcessStillActiveException when the
     *     time ran out
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void waitForTerminationWithTimeout(long handle, int timeoutSeconds)
            throws NativeProcessException;

    /**
     * Whether the process runs. Never blocks.
     *
     * @param handle the process's handle
     * @return 1 while the process runs, 0 once it has ended
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native int ping(long handle) throws NativeProcessException;

    /**
     * Asks the process to end (SIGTERM).
     *
     * @param handle the process's handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void stop(long handle) throws NativeProcessException;

    /**
     * Ends the process (SIGKILL).
     *
     * @param handle the process's handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void kill(long handle) throws NativeProcessException;

    /**
     * The exit status (or ending signal) of an ended child; 0 for a process that is not a child.
     * Answers only once no other thread is inside a wait on the process.
     *
     * @param handle the process's handle
     * @return the exit status or signal number
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native int getExitCode(long handle) throws NativeProcessException;

    /**
     * Releases the handle; 0 is ignored.
     *
     * @param handle the process's handle
     */
    public static native void done(long handle);

    /**
     * Asks a Java virtual machine for a thread dump (SIGQUIT); it goes on running.
     *
     * @param handle the process's handle
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void pokeVMThreadDump(long handle) throws NativeProcessException;

    // --- Identity of the current process ------------------------------------
    // The getters report the real user and group of the process. The setters
    // change the user or group id of the whole JVM, every thread at once; a
    // privileged process cannot return to its old ids afterwards. Changing the
    // user leaves the group id alone; a privileged process gives up its
    // supplementary groups for the user's own.

    /**
     * The name of the process's real user, in UTF-8 as the user database holds it.
     *
     * @return the user's name
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native String getCurrentProcessUser() throws NativeProcessException;

    /**
     * The name of the process's real group.
     *
     * @return the group's name
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native String getCurrentProcessGroup() throws NativeProcessException;

    /**
     * The home directory of the process's real user; "/" when its entry has none.
     *
     * @return the directory
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native String getCurrentProcessUserOSHomeDir() throws NativeProcessException;

    /**
     * Makes the process run as {@code user} (an {@code AccessDeniedException} when the system refuses).
     *
     * @param user the name of the user to become
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void setCurrentProcessUser(String user) throws NativeProcessException;

    /**
     * Makes the process run with the group {@code group}.
     *
     * @param group the name of the group to take
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static native void setCurrentProcessGroup(String group) throws NativeProcessException;
    // --- end of identity ----------------------------------------------------
}
