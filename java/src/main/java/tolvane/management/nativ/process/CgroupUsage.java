package tolvane.management.nativ.process;

import java.time.Duration;

/**
 * What the tree of a child in a control group of its own used, read when the child ended: CPU
 * time, peak memory, and how many processes the memory limit killed. A figure the system does not
 * keep here is -1 (peak memory before Linux 5.19 on cgroup v2, for example).
 */
public final class CgroupUsage {
    private final long cpuNanos;
    private final long peakMemory;
    private final long memoryLimitKills;

    CgroupUsage(long cpuNanos, long peakMemory, long memoryLimitKills) {
        this.cpuNanos = cpuNanos;
        this.peakMemory = peakMemory;
        this.memoryLimitKills = memoryLimitKills;
    }

    /** @return the CPU time of every process of the tree, user and system; null when not known */
    public Duration cpuTime() {
        return cpuNanos < 0 ? null : Duration.ofNanos(cpuNanos);
    }

    /** @return the most memory the tree held at once, in bytes; -1 when not known */
    public long peakMemory() {
        return peakMemory;
    }

    /** @return how many processes of the tree the memory limit killed; -1 when not known */
    public long memoryLimitKills() {
        return memoryLimitKills;
    }

    /** @return whether the memory limit killed a process of the tree */
    public boolean memoryLimitKilled() {
        return memoryLimitKills > 0;
    }

    @Override
    public String toString() {
        return "CPU " + (cpuNanos < 0 ? "not known" : Duration.ofNanos(cpuNanos)) + ", peak memory "
                + (peakMemory < 0 ? "not known" : peakMemory + " bytes") + ", memory limit kills "
                + (memoryLimitKills < 0 ? "not known" : memoryLimitKills);
    }
}
