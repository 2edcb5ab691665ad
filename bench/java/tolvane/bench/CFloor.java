package tolvane.bench;

/**
 * The C floor, from inside the JVM under measurement: posix_spawn or
 * fork+execv of /bin/true and a blocking waitpid, with nothing around them.
 * Loaded from the bench-only library named by {@code tolvane.bench.natives}.
 */
final class CFloor {
    private CFloor() {}

    static {
        System.load(System.getProperty("tolvane.bench.natives"));
    }

    /** @return the wait status of the child, or -1 when it could not start */
    static native int posixSpawn();

    /** @return the wait status of the child, or -1 when it could not start */
    static native int forkExec();

    /** @return bytes the C library's malloc has handed out and not had back (all arenas) */
    static native long mallocInUse();

    /**
     * User+system CPU time in nanoseconds of this process into {@code times[0]} and of its
     * waited-for children into {@code times[1]} (getrusage RUSAGE_SELF and RUSAGE_CHILDREN).
     *
     * @return 0, or -1 when the system does not answer
     */
    static native int cpuNanos(long[] times);
}
