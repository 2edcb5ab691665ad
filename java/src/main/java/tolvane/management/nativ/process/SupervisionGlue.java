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

    // The numbers below are the library's own, asked for once: the native side writes each of
    // them in one place, and this side never repeats it.

    /** What {@link #collect} gives while the child runs. */
    static final long NOT_ENDED = constant("NOT_ENDED");
    /** The most tokens one {@link #await} reports. */
    static final int BATCH = (int) constant("BATCH");

    static final int EPERM = (int) constant("EPERM");
    static final int ESRCH = (int) constant("ESRCH");
    static final int ECHILD = (int) constant("ECHILD");
    static final int ENFILE = (int) constant("ENFILE");
    static final int EMFILE = (int) constant("EMFILE");
    static final int ENOSYS = (int) constant("ENOSYS");

    private SupervisionGlue() {}

    /** The library's number of that name; Long.MIN_VALUE for a name it does not know. */
    static native long namedConstant(String name);

    private static long constant(String name) {
        long value = namedConstant(name);
        if (value == Long.MIN_VALUE) {
            throw new IllegalStateException("the native library has no constant " + name);
        }
        return value;
    }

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
