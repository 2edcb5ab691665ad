package tolvane.management.nativ.process;

/**
 * What {@link NativeProcess#stop(java.time.Duration, Scope)} and {@link NativeProcess#kill(Scope)}
 * reach.
 */
public enum Scope {
    /** The process alone: what it started lives on. */
    PROCESS,
    /**
     * The process and everything it started, exactly: every process in the control group of its
     * own ({@link ProcessRequest#ownCgroup}), which no process can leave by forking; else the
     * process group or session the process leads. A process with neither is refused, since a
     * walk of the process table can miss a process that re-parents or forks meanwhile.
     */
    TREE
}
