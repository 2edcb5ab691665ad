package tolvane.management.nativ.process;

import java.util.Objects;

/**
 * How a process ended: it exited with a code, it was killed by a signal (with or without a core
 * dump), or its status is not known. A status that is not known never reads as success: this
 * library learns the status only of its own children, and only if nobody else collected it first.
 */
public final class ExitStatus {
    /** The three kinds of ending. */
    public enum Kind {
        /** The process called exit with a code (0 to 255). */
        EXITED,
        /** A signal ended the process. */
        KILLED,
        /** The status was never learned. */
        NOT_KNOWN
    }

    /** Why a status is not known. */
    public enum Unknown {
        /** The process was not started by this library as its child (adopted, or the current process). */
        NOT_A_CHILD,
        /** The process was started detached: it is not a child of the server. */
        DETACHED,
        /**
         * Someone else collected the status first: another wait in the server, or the kernel
         * because the server ignores SIGCHLD.
         */
        COLLECTED_ELSEWHERE
    }

    private static final String[] SIGNAL_NAMES = {
        null, "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
        "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
        "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG", "SIGXCPU",
        "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO", "SIGPWR", "SIGSYS"
    };

    private final Kind kind;
    private final int value;
    private final boolean coreDumped;
    private final Unknown unknown;
    private final CgroupUsage usage;

    private ExitStatus(Kind kind, int value, boolean coreDumped, Unknown unknown) {
        this(kind, value, coreDumped, unknown, null);
    }

    private ExitStatus(Kind kind, int value, boolean coreDumped, Unknown unknown, CgroupUsage usage) {
        this.kind = kind;
        this.value = value;
        this.coreDumped = coreDumped;
        this.unknown = unknown;
        this.usage = usage;
    }

    // --- What the tree of a child in a control group of its own used ---

    /** This status with the usage of the child's control group. */
    ExitStatus withUsage(CgroupUsage u) {
        return new ExitStatus(kind, value, coreDumped, unknown, u);
    }

    /**
     * What the tree of a child started with {@link ProcessRequest#ownCgroup} used, read when the
     * child ended: CPU time, peak memory, and whether the memory limit killed a process of it.
     * Not part of {@link #equals}: it says what was used, not how the process ended.
     *
     * @return the usage; empty for a process without a control group of its own
     */
    public java.util.Optional<CgroupUsage> cgroupUsage() {
        return java.util.Optional.ofNullable(usage);
    }

    /**
     * An exit with {@code code} (0 to 255).
     *
     * @param code the exit code, 0 to 255
     * @return the status of an exit with that code
     * @throws IllegalArgumentException when {@code code} is outside 0 to 255
     */
    public static ExitStatus exited(int code) {
        if (code < 0 || code > 255) {
            throw new IllegalArgumentException("exit code must be 0 to 255: " + code);
        }
        return new ExitStatus(Kind.EXITED, code, false, null);
    }

    /**
     * An end by {@code signal}.
     *
     * @param signal the number of the signal that ended the process, 1 to 127
     * @param coreDumped whether the process dumped core
     * @return the status of an end by that signal
     * @throws IllegalArgumentException when {@code signal} is outside 1 to 127
     */
    public static ExitStatus killed(int signal, boolean coreDumped) {
        if (signal < 1 || signal > 127) {
            throw new IllegalArgumentException("not a signal number: " + signal);
        }
        return new ExitStatus(Kind.KILLED, signal, coreDumped, null);
    }

    /**
     * A status that was never learned, and why.
     *
     * @param why the reason the status is not known
     * @return a status of the kind {@link Kind#NOT_KNOWN} with that reason
     * @throws NullPointerException when {@code why} is null
     */
    public static ExitStatus notKnown(Unknown why) {
        return new ExitStatus(Kind.NOT_KNOWN, -1, false, Objects.requireNonNull(why, "why"));
    }

    /** The status of a wait status as waitpid(2) encodes it. */
    static ExitStatus ofWaitStatus(int status) {
        int signal = status & 0x7f;
        return signal == 0 ? exited((status >> 8) & 0xff) : killed(signal, (status & 0x80) != 0);
    }

    /**
     * Which kind of ending this is; it tells which of {@link #code()}, {@link #signal()} and
     * {@link #whyNotKnown()} has an answer.
     *
     * @return the kind of ending
     */
    public Kind kind() {
        return kind;
    }

    /**
     * Whether the process succeeded.
     *
     * @return true for an exit with code 0; false for every other status, a status not known
     *     included
     */
    public boolean isSuccess() {
        return kind == Kind.EXITED && value == 0;
    }

    /**
     * The exit code.
     *
     * @return the exit code, 0 to 255
     * @throws IllegalStateException unless the process exited
     */
    public int code() {
        if (kind != Kind.EXITED) {
            throw new IllegalStateException("no exit code: " + this);
        }
        return value;
    }

    /**
     * The number of the signal that ended the process.
     *
     * @return the signal number, 1 to 127
     * @throws IllegalStateException unless a signal ended it
     */
    public int signal() {
        if (kind != Kind.KILLED) {
            throw new IllegalStateException("not ended by a signal: " + this);
        }
        return value;
    }

    /**
     * Whether the process dumped core.
     *
     * @return true when a signal ended the process and it dumped core, else false
     */
    public boolean coreDumped() {
        return coreDumped;
    }

    /**
     * Why the status is not known.
     *
     * @return the reason for a status of the kind {@link Kind#NOT_KNOWN}; null for a known status
     */
    public Unknown whyNotKnown() {
        return unknown;
    }

    /**
     * The exit code as a shell's {@code $?} gives it (the meaning of
     * {@link NativeProcess#exitCode()}): the code, or 128 + the signal's number for a death by
     * a signal; -1 when the status is not known.
     */
    int shellCode() {
        return kind == Kind.NOT_KNOWN ? -1 : kind == Kind.KILLED ? 128 + value : value;
    }

    static String signalName(int signal) {
        return signal > 0 && signal < SIGNAL_NAMES.length ? SIGNAL_NAMES[signal] : "signal " + signal;
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof ExitStatus s && s.kind == kind && s.value == value && s.coreDumped == coreDumped
                && s.unknown == unknown;
    }

    @Override
    public int hashCode() {
        return Objects.hash(kind, value, coreDumped, unknown);
    }

    @Override
    public String toString() {
        switch (kind) {
            case EXITED:
                return "exited with code " + value;
            case KILLED:
                return "killed by " + signalName(value) + " (" + value + ")" + (coreDumped ? ", core dumped" : "")
                        + (usage != null && usage.memoryLimitKilled() ? ", by the memory limit of its control group" : "");
            default:
                return "not known (" + unknown.name().toLowerCase(java.util.Locale.ROOT).replace('_', ' ') + ")";
        }
    }
}
