package tolvane.management.nativ.process;

import java.io.FileDescriptor;
import java.io.IOException;
import java.nio.channels.SelectableChannel;
import java.nio.channels.spi.SelectorProvider;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Natives of the public API's start: {@link UnixProcessGlue#create} with what the raw glue cannot
 * express, and the descriptor numbers behind Java's descriptor objects.
 */
final class StartGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    private StartGlue() {}

    /**
     * {@link UnixProcessGlue#create} (without the opaque text), and: {@code placement}, pairs of
     * the child's descriptor number and the server's descriptor it gets (or {@code -1 - n}: the
     * child's own descriptor {@code n} once its standard streams are set up), sorted by the
     * child's number; a new session; {@code envp} as the whole environment; the program's
     * {@code argv[0]} (null: the executable); the bounds of the child in {@link StartBounds}'s layout
     * (null: none), whose slot 0 receives the bound the child could not apply; the control-group
     * directories the child is made in or joins before anything else (null: none); the start
     * time-out of this start in milliseconds (0: the library's, from its environment variable).
     */
    static native long start(String executable, String[] argv, String[] envp, String workingDirectory,
            int priority, String[] stdHandleFiles, long umask, String groupName, String userName,
            int processGroup, boolean inheritStdHandles, boolean detached, int[] placement, boolean newSession,
            boolean replaceEnvironment, String argv0, long[] bounds, String[] cgroups, long startTimeoutMillis)
            throws NativeProcessException;

    /** The descriptor number of a {@code FileDescriptor} or a JDK channel; -1 when none or closed. */
    static native int descriptorOf(Object descriptorOrChannel);

    /**
     * A pipe, close-on-exec, for each standard stream whose bit ({@code 1 << stream}) is set:
     * {@code ends[2 * stream]} is its read end, {@code ends[2 * stream + 1]} its write end, -1
     * where none. All or nothing: 0, or the errno of the pipe that could not be made.
     */
    static native int openPipes(int wanted, int[] ends);

    /** Closes every descriptor of {@code fds} that is not -1, once, and sets its entry to -1. */
    static native void closeDescriptors(int[] fds);

    /** A {@code FileDescriptor} that holds {@code fd}. */
    static native FileDescriptor newDescriptor(int fd);

    /**
     * The JDK's pipe channel over {@code fd}: a {@code Pipe.SourceChannel} for a read end, a
     * {@code Pipe.SinkChannel} for a write end; null when this runtime cannot make one.
     */
    static native SelectableChannel pipeChannel(SelectorProvider provider, FileDescriptor fd, boolean readEnd)
            throws IOException;
}
