package tolvane.management.nativ.process;

import java.util.EnumMap;
import java.util.EnumSet;
import java.util.Map;
import java.util.Set;

/**
 * The bounds a request puts on its child (limits, death with the server, no new privileges,
 * ambient capabilities, an OOM score adjustment), in the form the start's native takes, and
 * as the start's record and a refused start's message name them.
 */
final class StartBounds {
    /** The kernel's RLIM_INFINITY as a Java long. */
    private static final long INFINITY = -1;
    private static final int OOM_SCORE_ADJUST = 16;
    private static final int NO_NEW_PRIVILEGES = 17;
    private static final int CAPABILITIES = 18;
    private static final int DEATH_SIGNAL = 19;
    private static final int HEAD = 6;

    private final Map<Limit, long[]> limits = new EnumMap<>(Limit.class);
    private Integer oomScoreAdjust;
    private boolean noNewPrivileges;
    private Set<Capability> ambient;
    private int deathSignal;

    void limit(Limit limit, long soft, long hard) {
        check(limit, "soft", soft);
        check(limit, "hard", hard);
        if (hard != INFINITY && (soft == INFINITY || soft > hard)) {
            throw new IllegalArgumentException(limit.kernelName() + ": soft value " + Limit.text(soft)
                    + " above the hard value " + Limit.text(hard));
        }
        limits.put(limit, new long[] {soft, hard});
    }

    private static void check(Limit limit, String which, long value) {
        if (value < 0 && value != INFINITY) {
            throw new IllegalArgumentException(limit.kernelName() + ": " + which + " value must be 0 or more, or"
                    + " Limit.UNLIMITED: " + value);
        }
    }

    void oomScoreAdjust(int score) {
        if (score < -1000 || score > 1000) {
            throw new IllegalArgumentException("OOM score adjustment must be -1000 to 1000: " + score);
        }
        oomScoreAdjust = score;
    }

    void noNewPrivileges() {
        noNewPrivileges = true;
    }

    void ambient(Capability... capabilities) {
        Set<Capability> set = EnumSet.noneOf(Capability.class);
        for (Capability c : capabilities) {
            set.add(java.util.Objects.requireNonNull(c, "capability"));
        }
        ambient = set;
    }

    void dieWithServer(int signal) {
        if (signal < 1 || signal > 64) {
            throw new IllegalArgumentException("not a signal number: " + signal);
        }
        deathSignal = signal;
    }

    boolean any() {
        return !limits.isEmpty() || oomScoreAdjust != null || noNewPrivileges || ambient != null || deathSignal != 0;
    }

    boolean diesWithServer() {
        return deathSignal != 0;
    }

    /** What the request cannot combine with the bounds; null when nothing. */
    String conflict(boolean detached, String user) {
        if (detached && deathSignal != 0) {
            return "a detached process cannot die with the server: it is meant to outlive it";
        }
        if (ambient != null && user == null) {
            return "ambient capabilities are kept across a change of user: name the user the child runs as";
        }
        return null;
    }

    /** The native's layout (see startGlue.cpp): slot 0 receives the bound that failed. */
    long[] toArray() {
        long[] a = new long[HEAD + 3 * limits.size()];
        a[0] = -1;
        a[1] = (oomScoreAdjust != null ? 1 : 0) | (noNewPrivileges ? 2 : 0) | (ambient != null ? 4 : 0);
        a[2] = oomScoreAdjust != null ? oomScoreAdjust : 0;
        long caps = 0;
        if (ambient != null) {
            for (Capability c : ambient) {
                caps |= 1L << c.number();
            }
        }
        a[3] = caps;
        a[4] = deathSignal;
        a[5] = limits.size();
        int n = HEAD;
        for (Map.Entry<Limit, long[]> e : limits.entrySet()) {
            a[n++] = e.getKey().resource();
            a[n++] = e.getValue()[0];
            a[n++] = e.getValue()[1];
        }
        return a;
    }

    /** What a start names when the child could not apply bound {@code which}. */
    String subject(int which) {
        if (which >= 0 && which < Limit.values().length) {
            for (Map.Entry<Limit, long[]> e : limits.entrySet()) {
                if (e.getKey().resource() == which) {
                    return "limit " + e.getKey().kernelName() + " " + range(e.getValue());
                }
            }
        }
        switch (which) {
            case OOM_SCORE_ADJUST:
                return "OOM score adjustment " + oomScoreAdjust;
            case NO_NEW_PRIVILEGES:
                return "no new privileges";
            case CAPABILITIES:
                return "ambient capabilities " + capabilityNames();
            case DEATH_SIGNAL:
                return "death with the server (" + ExitStatus.signalName(deathSignal) + ")";
            default:
                return "bound " + which;
        }
    }

    /** The bounds for the start's record: ", limits ..., no new privileges, ...". */
    void describe(StringBuilder b) {
        if (!limits.isEmpty()) {
            b.append(", limits");
            String sep = " ";
            for (Map.Entry<Limit, long[]> e : limits.entrySet()) {
                b.append(sep).append(e.getKey().kernelName()).append(' ').append(range(e.getValue()));
                sep = ", ";
            }
        }
        if (oomScoreAdjust != null) {
            b.append(", OOM score adjustment ").append(oomScoreAdjust);
        }
        if (noNewPrivileges) {
            b.append(", no new privileges");
        }
        if (ambient != null) {
            b.append(", ambient capabilities ").append(capabilityNames());
        }
        if (deathSignal != 0) {
            b.append(", dies with the server (").append(ExitStatus.signalName(deathSignal)).append(')');
        }
    }

    private static String range(long[] softHard) {
        return Limit.text(softHard[0]) + "/" + Limit.text(softHard[1]);
    }

    private String capabilityNames() {
        if (ambient.isEmpty()) {
            return "(none)";
        }
        StringBuilder b = new StringBuilder();
        for (Capability c : ambient) {
            b.append(b.length() == 0 ? "" : " ").append(c.kernelName());
        }
        return b.toString();
    }
}
