package tolvane.management.nativ.process;

import java.time.Duration;
import java.util.Objects;

/**
 * What a child used, as the kernel reports it when the library collects the child's status
 * ({@code getrusage(2)}'s fields for one child): CPU time in user and system mode, and the peak
 * resident memory. Only the library's own children have it: for an adopted or detached process,
 * or one whose status someone else collected, it is not known, and says why.
 */
public final class ResourceUsage {
    private final long userMicros;
    private final long systemMicros;
    private final long peakResidentKilobytes;
    private final ExitStatus.Unknown unknown;

    private ResourceUsage(long userMicros, long systemMicros, long peakResidentKilobytes, ExitStatus.Unknown unknown) {
        this.userMicros = userMicros;
        this.systemMicros = systemMicros;
        this.peakResidentKilobytes = peakResidentKilobytes;
        this.unknown = unknown;
    }

    /** The kernel's figures: microseconds of user and system time, kilobytes of peak resident size. */
    static ResourceUsage of(long userMicros, long systemMicros, long peakResidentKilobytes) {
        return new ResourceUsage(userMicros, systemMicros, peakResidentKilobytes, null);
    }

    /**
     * A use that was never learned.
     *
     * @param why why it is not known
     * @return the use of a process this library did not collect
     */
    public static ResourceUsage notKnown(ExitStatus.Unknown why) {
        return new ResourceUsage(0, 0, 0, Objects.requireNonNull(why, "why"));
    }

    /**
     * Whether the figures are known.
     *
     * @return true for a child this library collected
     */
    public boolean isKnown() {
        return unknown == null;
    }

    /**
     * Why the figures are not known.
     *
     * @return the reason, or null when they are known
     */
    public ExitStatus.Unknown whyNotKnown() {
        return unknown;
    }

    /**
     * CPU time the child spent in user mode.
     *
     * @return the user time, to the microsecond
     * @throws IllegalStateException when the use is not known
     */
    public Duration userTime() {
        known();
        return Duration.ofNanos(userMicros * 1000);
    }

    /**
     * CPU time the kernel spent for the child.
     *
     * @return the system time, to the microsecond
     * @throws IllegalStateException when the use is not known
     */
    public Duration systemTime() {
        known();
        return Duration.ofNanos(systemMicros * 1000);
    }

    /**
     * The largest resident memory the child had at any time ({@code ru_maxrss}). The kernel counts
     * the process the child was before its exec too, and a child of a JVM is made in, or copied
     * from, the server's memory: the figure is never below the server's resident size at the
     * start, and tells the program's own peak where that is larger.
     *
     * @return the peak resident size in bytes
     * @throws IllegalStateException when the use is not known
     */
    public long peakResidentBytes() {
        known();
        return peakResidentKilobytes * 1024;
    }

    private void known() {
        if (unknown != null) {
            throw new IllegalStateException("resource use not known: " + unknown);
        }
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof ResourceUsage u && u.userMicros == userMicros && u.systemMicros == systemMicros
                && u.peakResidentKilobytes == peakResidentKilobytes && u.unknown == unknown;
    }

    @Override
    public int hashCode() {
        return Objects.hash(userMicros, systemMicros, peakResidentKilobytes, unknown);
    }

    @Override
    public String toString() {
        if (unknown != null) {
            return "resource use not known (" + unknown + ")";
        }
        return String.format("user %d.%06d s, system %d.%06d s, peak resident %d KB", userMicros / 1_000_000,
                userMicros % 1_000_000, systemMicros / 1_000_000, systemMicros % 1_000_000, peakResidentKilobytes);
    }
}
