package tolvane.management.nativ.process;

import java.time.Duration;
import java.util.Objects;

/**
 * The limits of a control group of a child's own ({@link ProcessRequest#ownCgroup}), for the
 * whole tree of processes in it: a memory maximum, a tasks maximum and a CPU quota. Each is
 * optional; {@link #NONE} sets none, and the group then only holds the tree (to stop it whole
 * and to count what it used). Immutable: each method returns a new value.
 */
public final class CgroupLimits {
    /** No limits. */
    public static final CgroupLimits NONE = new CgroupLimits(-1, -1, -1, -1);

    private final long memoryMax;
    private final long tasksMax;
    private final long cpuQuotaMicros;
    private final long cpuPeriodMicros;

    private CgroupLimits(long memoryMax, long tasksMax, long cpuQuotaMicros, long cpuPeriodMicros) {
        this.memoryMax = memoryMax;
        this.tasksMax = tasksMax;
        this.cpuQuotaMicros = cpuQuotaMicros;
        this.cpuPeriodMicros = cpuPeriodMicros;
    }

    /**
     * The most memory the tree may use; past it the kernel reclaims, then kills a process of the
     * tree (the exit status tells: {@link CgroupUsage#memoryLimitKilled()}).
     *
     * @param bytes the maximum in bytes, at least 4096
     * @return limits with this memory maximum
     * @throws IllegalArgumentException when {@code bytes} is below 4096
     */
    public CgroupLimits memoryMax(long bytes) {
        if (bytes < 4096) {
            throw new IllegalArgumentException("memory maximum below one page: " + bytes);
        }
        return new CgroupLimits(bytes, tasksMax, cpuQuotaMicros, cpuPeriodMicros);
    }

    /**
     * The most tasks (processes and threads) the tree may hold at once; a fork past it fails
     * with EAGAIN.
     *
     * @param tasks the maximum, at least 1
     * @return limits with this tasks maximum
     * @throws IllegalArgumentException when {@code tasks} is below 1
     */
    public CgroupLimits tasksMax(long tasks) {
        if (tasks < 1) {
            throw new IllegalArgumentException("tasks maximum below 1: " + tasks);
        }
        return new CgroupLimits(memoryMax, tasks, cpuQuotaMicros, cpuPeriodMicros);
    }

    /**
     * The CPU time the tree may use in each period ({@code quota} of 2 x {@code period} is two
     * processors' worth).
     *
     * @param quota CPU time per period, 1 ms or more
     * @param period the period, 1 ms to 1 s
     * @return limits with this quota
     * @throws IllegalArgumentException when either is out of its range
     */
    public CgroupLimits cpuQuota(Duration quota, Duration period) {
        long q = Objects.requireNonNull(quota, "quota").toNanos() / 1000;
        long p = Objects.requireNonNull(period, "period").toNanos() / 1000;
        if (q < 1000 || p < 1000 || p > 1_000_000) {
            throw new IllegalArgumentException("CPU quota " + quota + " per " + period
                    + ": the quota must be 1 ms or more, the period 1 ms to 1 s");
        }
        return new CgroupLimits(memoryMax, tasksMax, q, p);
    }

    /** @return the memory maximum in bytes, -1 for none */
    public long memoryMax() {
        return memoryMax;
    }

    /** @return the tasks maximum, -1 for none */
    public long tasksMax() {
        return tasksMax;
    }

    /** @return the CPU quota per period in microseconds, -1 for none */
    public long cpuQuotaMicros() {
        return cpuQuotaMicros;
    }

    /** @return the CPU period in microseconds, -1 without a quota */
    public long cpuPeriodMicros() {
        return cpuPeriodMicros;
    }

    @Override
    public String toString() {
        return "memory max " + (memoryMax < 0 ? "none" : memoryMax) + ", tasks max " + (tasksMax < 0 ? "none" : tasksMax)
                + ", CPU quota " + (cpuQuotaMicros < 0 ? "none" : cpuQuotaMicros + "/" + cpuPeriodMicros + " us");
    }
}
