package tolvane.management.nativ.process;

import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Natives of the public API's start: {@link UnixProcessGlue#create} with what the raw glue cannot
 * express, and the descriptor numbers behind Java's descriptor objects.
 */
final class StartGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    static final int EBADF = 9;

    private StartGlue() {}

    /**
     * {@link UnixProcessGlue#create} (without the opaque text), and: {@code placement}, pairs of
     * the child's descriptor number and the server's descriptor it gets (or {@code -1 - n}: the
     * child's own descriptor {@code n} once its standard streams are set up), sorted by the
     * child's number; a new session; {@code envp} as the whole environment; the program's
     * {@code argv[0]} (null: the executable).
     */
    static native long start(String executable, String[] argv, String[] envp, String workingDirectory,
            int priority, String[] stdHandleFiles, long umask, String groupName, String userName,
            int processGroup, boolean inheritStdHandles, boolean detached, int[] placement, boolean newSession,
            boolean replaceEnvironment, String argv0) throws NativeProcessException;

    /** The descriptor number of a {@code FileDescriptor} or a JDK channel; -1 when none or closed. */
    static native int descriptorOf(Object descriptorOrChannel);

    /** Sets close-on-exec on {@code fd}: 0 or -errno. */
    static native int closeOnExec(int fd);
}
