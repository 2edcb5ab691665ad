package tolvane.management.nativ.process;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicLong;
import java.util.logging.Level;
import java.util.logging.Logger;
import tolvane.management.nativ.process.exception.AccessDeniedException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.NotSupportedException;
import tolvane.management.nativ.process.exception.OutOfMemoryException;
import tolvane.management.nativ.process.exception.ProcessOpException;

/**
 * The control group of one child's own: a directory in each hierarchy it needs (the v2 one for
 * membership, the kill and CPU time where there is one; each v1 hierarchy whose controller a
 * limit or a figure needs), made before the start and removed by the library once nothing is
 * left in it.
 *
 * <p>The same place in every hierarchy: {@code parent}'s path below the server's own group of
 * its hierarchy (or below the hierarchy's root, when it is not below the server's own group)
 * names the parent in each other hierarchy, as a service manager lays out a delegated unit.
 */
final class OwnCgroup {
    private static final Logger LOG = Logger.getLogger("tolvane.management.nativ.process.NativeProcess");
    private static final AtomicLong SEQUENCE = new AtomicLong();
    private static final int EACCES = 13;
    private static final int EPERM = 1;
    private static final int ENOENT = 2;
    private static final int EAGAIN = 11;
    private static final int ENOMEM = 12;
    private static final int ENOSPC = 28;
    private static final int EBUSY = 16;

    private final List<CgroupHierarchy> hierarchies;
    private final List<Path> groups;
    /** Which of groups are still there; guarded by this. */
    private final boolean[] present;

    private OwnCgroup(List<CgroupHierarchy> hierarchies, List<Path> groups) {
        this.hierarchies = hierarchies;
        this.groups = groups;
        this.present = new boolean[groups.size()];
    }

    /**
     * Makes the group under {@code parent} with {@code limits}; on any failure removes what it
     * made and throws, naming the directory or file and the errno.
     */
    static OwnCgroup create(Path parent, CgroupLimits limits) throws NativeProcessException {
        CgroupSystem system = CgroupSystem.get();
        Path absolute = parent.toAbsolutePath().normalize();
        CgroupHierarchy home = system.containing(absolute);
        if (home == null) {
            throw new ProcessOpException("control group parent " + parent + ": in no control-group hierarchy mounted here ("
                    + system.describe() + ")");
        }
        boolean belowOwn = absolute.startsWith(home.ownGroup());
        Path relative = (belowOwn ? home.ownGroup() : home.mountPoint()).relativize(absolute);

        Set<CgroupHierarchy> chosen = new LinkedHashSet<>();
        if (system.v2 != null) {
            chosen.add(system.v2);
        }
        List<String> needed = new ArrayList<>(List.of("memory", "cpuacct", "freezer"));
        if (limits.tasksMax() >= 0) {
            needed.add("pids");
        }
        if (limits.cpuQuotaMicros() >= 0) {
            needed.add("cpu");
        }
        for (String controller : needed) {
            CgroupHierarchy h = system.holding(controller);
            boolean limited = controller.equals("memory") ? limits.memoryMax() >= 0 : !controller.equals("cpuacct")
                    && !controller.equals("freezer");
            if (h != null) {
                chosen.add(h);
            } else if (limited) {
                throw new NotSupportedException("control group parent " + parent + ": no hierarchy has the "
                        + controller + " controller for the limit asked (" + system.describe() + ")");
            }
        }
        if (chosen.isEmpty()) {
            throw new NotSupportedException("control group parent " + parent + ": no control-group hierarchy is mounted");
        }

        String name = "tolvane-" + ProcessHandle.current().pid() + "-" + SEQUENCE.incrementAndGet();
        List<CgroupHierarchy> hs = new ArrayList<>(chosen);
        List<Path> dirs = new ArrayList<>();
        for (CgroupHierarchy h : hs) {
            dirs.add((belowOwn ? h.ownGroup() : h.mountPoint()).resolve(relative).resolve(name));
        }
        OwnCgroup g = new OwnCgroup(hs, dirs);
        try {
            for (int i = 0; i < dirs.size(); i++) {
                int r = CgroupGlue.makeDirectory(dirs.get(i).toString());
                if (r != 0) {
                    throw failure(dirs.get(i), "cannot make it", -r);
                }
                synchronized (g) {
                    g.present[i] = true;
                }
                List<String> files = hs.get(i).limitFiles(limits);
                for (int f = 0; f < files.size(); f += 2) {
                    Path file = dirs.get(i).resolve(files.get(f));
                    int w = CgroupGlue.writeFile(file.toString(), files.get(f + 1));
                    if (w != 0) {
                        throw failure(file, "cannot set " + files.get(f + 1)
                                + (w == -ENOENT ? " (is the controller in the parent's cgroup.subtree_control?)" : ""), -w);
                    }
                }
            }
        } catch (NativeProcessException | RuntimeException e) {
            g.remove();
            throw e;
        }
        if (LOG.isLoggable(Level.FINER)) {
            LOG.finer("Made control group " + g + " with " + limits);
        }
        return g;
    }

    private static NativeProcessException failure(Path path, String what, int errno) {
        String message = "control group " + path + ": " + what + ": " + SupervisionGlue.describe(errno);
        if (errno == EACCES || errno == EPERM) {
            return new AccessDeniedException(message);
        }
        if (errno == ENOMEM || errno == EAGAIN || errno == ENOSPC) {
            return new OutOfMemoryException(message);
        }
        return new ProcessOpException(message);
    }

    /** The directories the child joins, for the start. */
    String[] directories() {
        String[] names = new String[groups.size()];
        for (int i = 0; i < names.length; i++) {
            names[i] = groups.get(i).toString();
        }
        return names;
    }

    /** The group whose cgroup.procs lists the tree: the v2 one where there is one. */
    private Path primary() {
        return groups.get(0);
    }

    /** The ids of every process in the group now. */
    List<Long> members() {
        return CgroupSystem.members(primary());
    }

    boolean isEmpty() {
        return members().isEmpty();
    }

    /**
     * Sends {@code sig} to every process in the group; frozen meanwhile where a freezer is to
     * hand, so that none forks a process that the list misses, and no id is reused between the
     * list and the signal.
     */
    void signalAll(int sig) {
        int frozen = -1;
        for (int i = 0; i < groups.size() && frozen < 0; i++) {
            if (hierarchies.get(i).freeze(groups.get(i), true)) {
                frozen = i;
            }
        }
        try {
            for (long pid : members()) {
                SupervisionGlue.signal(-1, (int) pid, sig);
            }
        } finally {
            if (frozen >= 0) {
                hierarchies.get(frozen).freeze(groups.get(frozen), false);
            }
        }
    }

    /** Kills every process in the group: cgroup.kill, else freeze-and-kill, else kills until empty. */
    void killAll() {
        for (int i = 0; i < groups.size(); i++) {
            if (hierarchies.get(i).killAll(groups.get(i))) {
                return;
            }
        }
        for (int round = 0; round < 100 && !isEmpty(); round++) {
            signalAll(9);
        }
    }

    /** Waits until the group is empty, at most {@code nanos}; true when it is. */
    boolean awaitEmpty(long nanos) throws InterruptedException {
        long deadline = System.nanoTime() + nanos;
        long pause = 1;
        while (!isEmpty()) {
            if (System.nanoTime() - deadline >= 0) {
                return false;
            }
            Thread.sleep(pause);
            pause = Math.min(pause * 2, 20);
        }
        return true;
    }

    /** What the tree used, as far as the group's hierarchies keep it. */
    CgroupUsage usage() {
        long[] u = {-1, -1, -1};
        for (int i = 0; i < groups.size(); i++) {
            hierarchies.get(i).readUsage(groups.get(i), u);
        }
        return new CgroupUsage(u[CgroupHierarchy.CPU_NANOS], u[CgroupHierarchy.PEAK_MEMORY], u[CgroupHierarchy.OOM_KILLS]);
    }

    /** Removes every directory of the group that is empty; true once all are gone. */
    synchronized boolean remove() {
        boolean all = true;
        for (int i = groups.size() - 1; i >= 0; i--) {
            if (!present[i]) {
                continue;
            }
            int r = CgroupGlue.removeDirectory(groups.get(i).toString());
            if (r == 0 || r == -ENOENT) {
                present[i] = false;
            } else {
                all = false;
                if (r != -EBUSY && LOG.isLoggable(Level.FINE)) {
                    LOG.fine("Control group " + groups.get(i) + ": cannot remove it: " + SupervisionGlue.describe(-r));
                }
            }
        }
        if (all && LOG.isLoggable(Level.FINER)) {
            LOG.finer("Removed control group " + this);
        }
        return all;
    }

    /** Removes the group once it is empty: now, or later by the janitor thread. */
    void removeWhenEmpty() {
        if (!remove()) {
            Janitor.INSTANCE.add(this);
        }
    }

    @Override
    public String toString() {
        List<String> parts = new ArrayList<>();
        for (int i = 0; i < groups.size(); i++) {
            parts.add(hierarchies.get(i).name() + " " + groups.get(i));
        }
        return String.join(", ", parts);
    }

    /**
     * Removes groups that still held processes when their child ended (a daemon it left
     * behind): one daemon thread, looking every few milliseconds while any is left.
     */
    static final class Janitor implements Runnable {
        static final Janitor INSTANCE = new Janitor();
        private final ConcurrentLinkedQueue<OwnCgroup> pending = new ConcurrentLinkedQueue<>();
        private Thread thread;

        synchronized void add(OwnCgroup g) {
            pending.add(g);
            if (thread == null) {
                thread = new Thread(this, "tolvane-cgroup-janitor");
                thread.setDaemon(true);
                thread.start();
            }
            notifyAll();
        }

        /** How many groups wait for removal. */
        int pendingCount() {
            return pending.size();
        }

        @Override
        public void run() {
            for (;;) {
                try {
                    synchronized (this) {
                        while (pending.isEmpty()) {
                            wait();
                        }
                    }
                    pending.removeIf(OwnCgroup::remove);
                    Thread.sleep(10);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return;
                } catch (RuntimeException e) {
                    LOG.log(Level.FINE, "control group removal", e);
                }
            }
        }
    }
}
