package tolvane.management.nativ.process;

/**
 * The resource limits a child can be given with {@link ProcessRequest#limit(Limit, long, long)},
 * one for each {@code RLIMIT_*} of Linux: what {@code ulimit} and {@code prlimit} set, and a
 * service manager's {@code LimitNOFILE=} and its kin. Each has a soft value, which the kernel
 * enforces, and a hard value, the ceiling up to which the program may raise its soft value itself;
 * {@link #UNLIMITED} stands for no limit.
 */
public enum Limit {
    /** {@code RLIMIT_CPU}: CPU time in seconds; the soft value sends SIGXCPU, the hard one SIGKILL. */
    CPU_SECONDS(0),
    /** {@code RLIMIT_FSIZE}: the largest file the process may write, in bytes (beyond it SIGXFSZ). */
    FILE_SIZE(1),
    /** {@code RLIMIT_DATA}: the data segment and private mappings, in bytes. */
    DATA(2),
    /** {@code RLIMIT_STACK}: the main thread's stack, in bytes. */
    STACK(3),
    /** {@code RLIMIT_CORE}: the largest core dump, in bytes (0: none). */
    CORE_SIZE(4),
    /** {@code RLIMIT_RSS}: resident memory in bytes; Linux accepts it but enforces nothing. */
    RESIDENT_SET(5),
    /** {@code RLIMIT_NPROC}: processes (and threads) of the child's real user. */
    PROCESSES(6),
    /** {@code RLIMIT_NOFILE}: one more than the highest descriptor number the process may open. */
    OPEN_FILES(7),
    /** {@code RLIMIT_MEMLOCK}: memory locked into RAM, in bytes. */
    LOCKED_MEMORY(8),
    /** {@code RLIMIT_AS}: the whole address space, in bytes. */
    ADDRESS_SPACE(9),
    /** {@code RLIMIT_LOCKS}: file leases (Linux no longer limits locks with it). */
    LOCKS(10),
    /** {@code RLIMIT_SIGPENDING}: signals queued for the child's real user. */
    PENDING_SIGNALS(11),
    /** {@code RLIMIT_MSGQUEUE}: bytes of POSIX message queues of the child's real user. */
    MESSAGE_QUEUES(12),
    /** {@code RLIMIT_NICE}: the ceiling of the nice value the process may take, as {@code 20 - nice} (0 to 40). */
    NICE(13),
    /** {@code RLIMIT_RTPRIO}: the highest real-time priority the process may take. */
    REALTIME_PRIORITY(14),
    /** {@code RLIMIT_RTTIME}: CPU time without a blocking call under a real-time policy, in microseconds. */
    REALTIME_CPU_MICROS(15);

    /** The value of no limit at all ({@code RLIM_INFINITY}). */
    public static final long UNLIMITED = -1;

    private final int resource;

    Limit(int resource) {
        this.resource = resource;
    }

    /**
     * The kernel's number of this limit ({@code RLIMIT_NOFILE} is 7).
     *
     * @return the resource number that {@code prlimit(2)} takes
     */
    public int resource() {
        return resource;
    }

    /**
     * The kernel's name of this limit, for example {@code RLIMIT_NOFILE}.
     *
     * @return the name of the {@code RLIMIT_*} constant
     */
    public String kernelName() {
        return KERNEL_NAMES[resource];
    }

    private static final String[] KERNEL_NAMES = {
        "RLIMIT_CPU", "RLIMIT_FSIZE", "RLIMIT_DATA", "RLIMIT_STACK", "RLIMIT_CORE", "RLIMIT_RSS",
        "RLIMIT_NPROC", "RLIMIT_NOFILE", "RLIMIT_MEMLOCK", "RLIMIT_AS", "RLIMIT_LOCKS", "RLIMIT_SIGPENDING",
        "RLIMIT_MSGQUEUE", "RLIMIT_NICE", "RLIMIT_RTPRIO", "RLIMIT_RTTIME"
    };

    /** A value as the trace and the messages show it. */
    static String text(long value) {
        return value == UNLIMITED ? "unlimited" : Long.toString(value);
    }
}
