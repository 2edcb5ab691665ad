package tolvane.management.nativ.process;

/**
 * Natives of the public API's supervision: process descriptors, the reaper's epoll set, a
 * process's identity in /proc, and the server's start defaults. Failures come back as negated
 * errno values; the callers turn them into exceptions that name what failed.
 */
final class SupervisionGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    /** What {@link #collect} gives while the child runs. */
    static final long NOT_ENDED = -1_000_000L;

    static final int ESRCH = 3;
    static final int ECHILD = 10;
    static final int EPERM = 1;
    static final int ENOSYS = 38;

    private SupervisionGlue() {}

    /** A process descriptor for {@code pid}, or -errno (-ENOSYS before Linux 5.3). */
    static native int pidfdOpen(int pid);

    /**
     * The id of the process the raw glue's record {@code handle} has just started (high 32 bits)
     * and, with {@code descriptor}, a process descriptor for it (low 32 bits; -errno, -ENOSYS
     * without {@code descriptor}). The record is not released.
     */
    static native long startedChild(long handle, boolean descriptor);

    /** Signals the process of {@code pidfd} (or {@code pid} when {@code pidfd < 0}); 0 or -errno. */
    static native int signal(int pidfd, int pid, int sig);

    /** Signals every member of the process group {@code pgid}; 0 or -errno. */
    static native int signalGroup(int pgid, int sig);

    /**
     * The wait status of an ended child, {@link #NOT_ENDED}, or -errno; never blocks. Once
     * collected, {@code usage} (null or 3 longs) receives its user and system CPU time in
     * microseconds and its peak resident size in kilobytes.
     */
    static native long collect(int pidfd, int pid, long[] usage);

    /** A new epoll set; stores its wake-up descriptor in {@code wake[0]}. The set, or -errno. */
    static native int createSet(int[] wake);

    /** Adds {@code fd} to the set under {@code token} (not 0). 0 or -errno. */
    static native int watch(int epfd, int fd, long token);

    /** Takes {@code fd} out of the set again. 0 or -errno. */
    static native int unwatch(int epfd, int fd);

    /** Waits for ready descriptors; their tokens (0: woken) and count, 0 on time-out, or -errno. */
    static native int await(int epfd, int wake, long[] tokens, int timeoutMillis);

    /** Waits at most {@code timeoutMillis} for the end of the descriptor's process: 1 ended, 0 not yet, or -errno. */
    static native int awaitEnd(int pidfd, int timeoutMillis);

    /** Makes {@link #await} return. */
    static native int wake(int wake);

    /** {@code out[0]}: state letter, {@code out[1]}: start time in clock ticks after boot. 0 or -errno. */
    static native int stat(int pid, long[] out);

    /** The boot-time clock in the clock ticks of {@link #stat}. */
    static native long bootTicks();

    static native int closeDescriptor(int fd);

    /**
     * The server's nice value + 20 (bits 48 and up), file-creation mask (bits 32 to 47) and
     * process group (low 32 bits), all from system calls; -errno when the nice value cannot be
     * read.
     */
    static native long readDefaults();

    /** The system's text for an error number. */
    static native String errorText(int errno);

    /** "NNN: text" as the library's messages end. */
    static String describe(int errno) {
        return String.format("%03d: %s", errno, errorText(errno));
    }
}
