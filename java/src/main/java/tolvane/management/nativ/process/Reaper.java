package tolvane.management.nativ.process;

import java.util.Map;
import java.util.Set;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The one thread that learns of the end of every process the public API started or adopted.
 *
 * <p>Each process is watched through a process descriptor (pidfd, Linux 5.3 and later) in one
 * epoll set: a descriptor becomes readable when its process has ended, and the thread then
 * collects a child's status through the descriptor (or by its id, which a child keeps until it
 * is collected), records it and wakes the waiters. A child is collected whether or not anyone
 * still holds its {@link NativeProcess}, so no child of the API is ever left a zombie. Only the
 * API's own processes are collected, each by its own descriptor or id, never "any child": the
 * processes of the raw glue, of the JDK and of other native code keep their statuses.
 *
 * <p>Where the kernel has no process descriptors (before 5.3; or, for tests, with the system
 * property {@code tolvane.process.pidfd=false}), the thread looks every 10 ms instead: a child is
 * collected by its id without blocking, and a process that is not a child is looked up in
 * /proc by its id and its start time, so that a process that got the id later is not taken for
 * it. Signals then go by id: to a child only while it has not been collected (its id cannot be
 * reused before), to another process only after its start time was found unchanged.
 */
final class Reaper {
    private static final Logger LOG = Logger.getLogger("tolvane.management.nativ.process.NativeProcess");
    private static final int POLL_MILLIS = 10;
    /** Longest stretch a waiter spends in one native watch before it looks for an interrupt. */
    static final long SLICE_NANOS = 20_000_000L;

    private static volatile Reaper instance;

    private final boolean descriptors;
    private final int epfd;
    private final int wake;
    private final AtomicLong tokens = new AtomicLong();
    private final Map<Long, Entry> watched = new ConcurrentHashMap<>();
    private final Map<Integer, Entry> children = new ConcurrentHashMap<>();
    private final Set<Entry> polled = ConcurrentHashMap.newKeySet();
    private final Thread thread;

    private Reaper() {
        boolean usable = !"false".equals(System.getProperty("tolvane.process.pidfd"));
        if (usable) {
            // Only a kernel without the call rules them out; a momentary failure (a full
            // descriptor table) does not, and a process whose descriptor cannot be opened is
            // looked at by its id instead.
            int self = SupervisionGlue.pidfdOpen((int) ProcessHandle.current().pid());
            usable = self != -SupervisionGlue.ENOSYS;
            SupervisionGlue.closeDescriptor(self);
        }
        int[] w = new int[1];
        int set = SupervisionGlue.createSet(w);
        if (set < 0) {
            throw new IllegalStateException("cannot create the reaper's epoll set: " + SupervisionGlue.describe(-set));
        }
        descriptors = usable;
        epfd = set;
        wake = w[0];
        thread = new Thread(this::run, "tolvane-process-reaper");
        thread.setDaemon(true);
        thread.start();
    }

    static Reaper get() {
        Reaper r = instance;
        if (r == null) {
            synchronized (Reaper.class) {
                r = instance;
                if (r == null) {
                    r = new Reaper();
                    instance = r;
                }
            }
        }
        return r;
    }

    /** True when processes are watched through descriptors. */
    boolean usesDescriptors() {
        return descriptors;
    }

    /** A process descriptor for pid, -ENOSYS when they are not used, or -errno. */
    int open(int pid) {
        return descriptors ? SupervisionGlue.pidfdOpen(pid) : -SupervisionGlue.ENOSYS;
    }

    /** The running child with this id, if the API started it. */
    Entry child(int pid) {
        Entry e = children.get(pid);
        return e != null && e.status == null ? e : null;
    }

    /** Starts watching the entry; it may have ended already. */
    void watch(Entry e) {
        if (e.child) {
            children.put(e.pid, e);
        }
        if (e.pidfd < 0) {
            e.watchWithoutDescriptor();
            poll(e);
            return;
        }
        synchronized (e) {
            if (e.pidfd >= 0) {
                watched.put(e.token, e);
                e.joinSet(this);
            }
        }
    }

    /** Puts the entry's descriptor into the set, or hands the entry to the polling loop. Holding its lock. */
    private boolean addToSet(Entry e) {
        int r = SupervisionGlue.watch(epfd, e.pidfd, e.token);
        if (r != 0) {
            LOG.log(Level.WARNING, "pid {0}: cannot watch its process descriptor ({1}); looking every {2} ms",
                    new Object[] {e.pid, SupervisionGlue.describe(-r), POLL_MILLIS});
            poll(e);
        }
        return r == 0;
    }

    private void poll(Entry e) {
        polled.add(e);
        SupervisionGlue.wake(wake);
    }

    void forget(Entry e) {
        watched.remove(e.token);
        polled.remove(e);
        if (e.child) {
            children.remove(e.pid, e);
        }
    }

    Thread thread() {
        return thread;
    }

    private void run() {
        long[] ready = new long[SupervisionGlue.BATCH];
        for (;;) {
            try {
                int n = SupervisionGlue.await(epfd, wake, ready, polled.isEmpty() ? -1 : POLL_MILLIS);
                for (int i = 0; i < n; i++) {
                    Entry e = ready[i] == 0 ? null : watched.get(ready[i]);
                    // A thread waiting on the process watches the same descriptor and collects
                    // it itself, at once; taking its lock now would only make it wait. The
                    // entry is looked at again below, in case that thread leaves without.
                    if (e != null && (e.pollers > 0 || !e.check(this))) {
                        e.readyOnce = true;
                        polled.add(e);
                    }
                }
                if (n < 0) {
                    LOG.log(Level.SEVERE, "reaper: epoll_wait failed: {0}", SupervisionGlue.describe(-n));
                    Thread.sleep(POLL_MILLIS);
                }
                for (Entry e : polled) {
                    if (e.pollers == 0 && e.check(this)) {
                        // Recorded, here or by a waiter that left before this loop added it.
                        polled.remove(e);
                    }
                }
            } catch (Throwable t) {
                // The thread must outlive any one failure: it is the only one collecting.
                LOG.log(Level.SEVERE, "reaper: unexpected failure", t);
            }
        }
    }

    /**
     * Where an {@link Entry} stands. It changes only through {@code Entry.moveTo}, holding the
     * entry's lock; the table at {@link Entry} lists every change.
     */
    enum State {
        /** Made, not yet watched (or watched by a waiter that came first). */
        NEW,
        /** Running; its descriptor is in the reaper's set (armed, or reported once: readyOnce). */
        IN_SET,
        /** Running; its descriptor is out of the set, and the waiters (pollers) watch it. */
        WAITED_ON,
        /** Running; the reaper looks at it every few milliseconds (no descriptor, or the set refused it). */
        POLLED,
        /** Its end is recorded in status. The descriptor is closed, or left to the last waiter to close. */
        ENDED,
        /** No longer watched (not a child, closed). The descriptor likewise. */
        RELEASED;

        private java.util.Set<State> next;

        static {
            NEW.next = java.util.EnumSet.of(IN_SET, POLLED, WAITED_ON, ENDED, RELEASED);
            IN_SET.next = java.util.EnumSet.of(WAITED_ON, ENDED, RELEASED);
            WAITED_ON.next = java.util.EnumSet.of(IN_SET, POLLED, ENDED, RELEASED);
            POLLED.next = java.util.EnumSet.of(WAITED_ON, ENDED, RELEASED);
            ENDED.next = java.util.EnumSet.noneOf(State.class);
            RELEASED.next = java.util.EnumSet.noneOf(State.class);
        }

        /** Over: ended or released; nothing changes any more. */
        boolean over() {
            return this == ENDED || this == RELEASED;
        }
    }

    /**
     * One watched process: its descriptor (closed once the end is recorded), its status once
     * known, and the future that completes with it. It never refers to the {@link NativeProcess}
     * objects over it, so that one of them can be collected and cleaned while it is watched.
     *
     * <p>Its {@link State}, and every change of it (through {@code moveTo}, under the lock):
     *
     * <table>
     * <caption>State changes of an entry</caption>
     * <tr><th>from</th><th>to</th><th>when</th></tr>
     * <tr><td>NEW</td><td>IN_SET</td><td>watched, and its descriptor joined the set</td></tr>
     * <tr><td>NEW</td><td>POLLED</td><td>watched without a descriptor, or the set refused it</td></tr>
     * <tr><td>NEW</td><td>WAITED_ON</td><td>a waiter (one that adopted the child) came before the watch</td></tr>
     * <tr><td>NEW</td><td>ENDED</td><td>found ended before it was watched ({@link #endNow})</td></tr>
     * <tr><td>IN_SET</td><td>WAITED_ON</td><td>the first waiter took the descriptor out of the set</td></tr>
     * <tr><td>POLLED</td><td>WAITED_ON</td><td>the first waiter watches the descriptor the set refused</td></tr>
     * <tr><td>WAITED_ON</td><td>IN_SET</td><td>the last waiter left before the end; the descriptor is back in the set</td></tr>
     * <tr><td>WAITED_ON</td><td>POLLED</td><td>the same, but the set refused it</td></tr>
     * <tr><td>any but ENDED, RELEASED</td><td>ENDED</td><td>the end is recorded (by the reaper or a waiter)</td></tr>
     * <tr><td>any but ENDED, RELEASED</td><td>RELEASED</td><td>a process that is not a child is let go of</td></tr>
     * </table>
     *
     * <p>Beside the state: {@code pollers}, how many waiters watch the descriptor (while there
     * are any, an ended or released entry keeps its descriptor open for them, and the last one
     * closes it); and {@code readyOnce}, that the set has reported the descriptor, which the
     * reaper records without the lock (a waiter may hold it), and which holds from then on.
     */
    static final class Entry {
        final int pid;
        final boolean child;
        final ExitStatus.Unknown unknown;
        final long token;
        final CompletableFuture<ExitStatus> exit = new CompletableFuture<>();
        /** Start time in clock ticks after boot; -1 until read. Guarded by this. */
        long startTicks;
        /** Guarded by this; -1 once closed or when there is none. */
        private int pidfd;
        /** Guarded by this; changed by {@link #moveTo} only. */
        private State state = State.NEW;
        /** Threads watching the descriptor now; changed under the lock, read by the reaper without. */
        volatile int pollers;
        /** The reaper's one report of the descriptor has come. */
        volatile boolean readyOnce;
        /** Set with the move to ENDED; read without the lock. */
        volatile ExitStatus status;
        /** What a collected child used; set before the status. */
        volatile ResourceUsage usage;
        /** The control group of the process's own, or null; set before it is watched. */
        volatile OwnCgroup cgroup;

        Entry(Reaper reaper, int pid, int pidfd, boolean child, ExitStatus.Unknown unknown, long startTicks) {
            this.pid = pid;
            this.pidfd = pidfd;
            this.child = child;
            this.unknown = unknown;
            this.startTicks = startTicks;
            this.token = reaper.tokens.incrementAndGet();
        }

        /** The one way the state changes. Holding the lock. */
        private void moveTo(State next) {
            if (!state.next.contains(next)) {
                throw new IllegalStateException("pid " + pid + ": no change from " + state + " to " + next);
            }
            state = next;
        }

        /** The state now. */
        synchronized State state() {
            return state;
        }

        /** The watch of an entry without a descriptor: the reaper's loop looks at it. */
        synchronized void watchWithoutDescriptor() {
            if (state == State.NEW) {
                moveTo(State.POLLED);
            }
        }

        /** Puts the descriptor into the reaper's set, or hands the entry to its loop. Holding the lock. */
        private void joinSet(Reaper reaper) {
            if (state == State.NEW || state == State.WAITED_ON) {
                moveTo(reaper.addToSet(this) ? State.IN_SET : State.POLLED);
            }
        }

        /** Records the end if it has come; true when it is recorded (here or before). */
        boolean check(Reaper reaper) {
            ExitStatus s;
            synchronized (this) {
                if (state.over()) {
                    return true;
                }
                s = probe();
                if (s == null) {
                    return false;
                }
                end(s);
                s = status;
            }
            reaper.forget(this);
            exit.complete(s);
            return true;
        }

        /** Records an end found before the entry was ever watched. */
        synchronized void endNow() {
            if (state != State.ENDED) {
                end(ExitStatus.notKnown(unknown));
                exit.complete(status);
            }
        }

        // The status if the process has ended, else null. Holding the lock.
        private ExitStatus probe() {
            if (child) {
                long[] used = new long[3];
                long r = SupervisionGlue.collect(pidfd, pid, used);
                if (r == SupervisionGlue.NOT_ENDED) {
                    return null;
                }
                if (r >= 0) {
                    usage = ResourceUsage.of(used[0], used[1], used[2]);
                }
                return r >= 0 ? ExitStatus.ofWaitStatus((int) r) : ExitStatus.notKnown(ExitStatus.Unknown.COLLECTED_ELSEWHERE);
            }
            if (pidfd >= 0) {
                // Reported readable (here, or to a waiter): it has ended.
                return readyOnce || SupervisionGlue.awaitEnd(pidfd, 0) > 0 ? ExitStatus.notKnown(unknown) : null;
            }
            return sameProcessRuns() ? null : ExitStatus.notKnown(unknown);
        }

        /** Without a descriptor: whether the id still belongs to the process meant, and it runs. */
        private boolean sameProcessRuns() {
            long[] st = new long[2];
            int r = SupervisionGlue.stat(pid, st);
            if (r == -SupervisionGlue.ESRCH) {
                return false;
            }
            if (r < 0) {
                return true;  // cannot tell now; look again
            }
            return st[1] == startTicks && st[0] != 'Z' && st[0] != 'X';
        }

        private void end(ExitStatus s) {
            OwnCgroup g = cgroup;
            status = g == null ? s : s.withUsage(g.usage());
            moveTo(State.ENDED);
            closeDescriptor();
            notifyAll();
        }

        private void closeDescriptor() {
            if (pollers > 0) {
                // A waiter still watches it: the last one to leave closes it, so that the
                // number cannot meanwhile go to another file under its watch.
                return;
            }
            if (pidfd >= 0) {
                SupervisionGlue.closeDescriptor(pidfd);
                pidfd = -1;
            }
        }

        /**
         * Sends sig unless the process is known to have ended: 0 when sent, -ESRCH when it had
         * ended, else -errno.
         */
        synchronized int signal(int sig) {
            if (state.over()) {
                return -SupervisionGlue.ESRCH;
            }
            if (pidfd < 0 && !child && !sameProcessRuns()) {
                return -SupervisionGlue.ESRCH;
            }
            return SupervisionGlue.signal(pidfd, pid, sig);
        }

        /** Signals the process group the child leads, while the child has not been collected. */
        synchronized int signalGroup(int sig) {
            if (state == State.ENDED) {
                return -SupervisionGlue.ESRCH;
            }
            return SupervisionGlue.signalGroup(pid, sig);
        }

        /**
         * Waits at most nanos (negative: no limit); true when the process has ended.
         *
         * <p>With a descriptor the waiting thread watches it itself and collects the status when
         * it is first: a child's end then wakes the waiter directly, as a wait in waitpid would,
         * instead of waking the reaper, which then wakes the waiter. While a thread watches, the
         * descriptor is out of the reaper's set, so that the end does not wake the reaper as
         * well only to find the waiter at it; the last watcher to leave without the end puts it
         * back. The watch is cut into slices so that an interrupt is seen within one of them.
         */
        boolean await(Reaper reaper, long nanos) throws InterruptedException {
            long deadline = nanos < 0 ? 0 : System.nanoTime() + nanos;
            for (;;) {
                long left = nanos < 0 ? Long.MAX_VALUE : deadline - System.nanoTime();
                int fd;
                synchronized (this) {
                    if (state == State.ENDED) {
                        return true;
                    }
                    refuseReleased();
                    if (left <= 0) {
                        return false;
                    }
                    if (Thread.interrupted()) {
                        throw new InterruptedException();
                    }
                    fd = pidfd;
                    if (fd < 0) {
                        // Looked at by the reaper every few milliseconds; it wakes us.
                        java.util.concurrent.TimeUnit.NANOSECONDS.timedWait(this, Math.min(left, SLICE_NANOS));
                        continue;
                    }
                    if (pollers++ == 0) {
                        leaveSet(reaper, fd);
                    }
                }
                int ready = 0;
                try {
                    long millis = Math.min(left, SLICE_NANOS) / 1_000_000 + (left < SLICE_NANOS ? 1 : 0);
                    ready = SupervisionGlue.awaitEnd(fd, (int) millis);
                } finally {
                    leavePoll(reaper, ready > 0);
                }
                if (ready > 0) {
                    check(reaper);
                }
            }
        }

        /**
         * The first waiter watches the descriptor itself: out of the set (it stays there if the
         * set cannot let go of it). Holding the lock.
         */
        private void leaveSet(Reaper reaper, int fd) {
            if (state == State.IN_SET) {
                if (SupervisionGlue.unwatch(reaper.epfd, fd) == 0) {
                    moveTo(State.WAITED_ON);
                }
            } else if (state == State.POLLED || state == State.NEW) {
                moveTo(State.WAITED_ON);
            }
        }

        /** The last watcher to leave closes a descriptor left to it, or gives it back to the reaper. */
        private synchronized void leavePoll(Reaper reaper, boolean ended) {
            if (--pollers > 0) {
                return;
            }
            if (state.over()) {
                if (pidfd >= 0) {
                    SupervisionGlue.closeDescriptor(pidfd);
                    pidfd = -1;
                }
            } else if (!ended && pidfd >= 0) {
                // Readable by now or later: the set reports it either way.
                joinSet(reaper);
            }
        }

        private void refuseReleased() {
            if (state == State.RELEASED) {
                throw new IllegalStateException("pid " + pid + ": closed while waiting for its end");
            }
        }

        /** The start time, read while the id still belongs to the process; -1 once it has ended. */
        synchronized long startTicks() {
            if (startTicks < 0 && state != State.ENDED) {
                long[] st = new long[2];
                if (SupervisionGlue.stat(pid, st) == 0) {
                    startTicks = st[1];
                }
            }
            return startTicks;
        }

        /** The JDK's handle, looked up while the id is known to be this process's; null once ended. */
        synchronized ProcessHandle lookUpHandle() {
            if (state.over()) {
                return null;
            }
            ProcessHandle h = ProcessHandle.of(pid).orElse(null);
            if (h == null) {
                return null;
            }
            // A child holds its id until it is collected, which needs this lock; a process that
            // is not a child held it all along if its descriptor still reaches it now.
            if (child || (pidfd >= 0 ? SupervisionGlue.signal(pidfd, pid, 0) != -SupervisionGlue.ESRCH : sameProcessRuns())) {
                return h;
            }
            return null;
        }

        /** Stops watching a process that is not a child (a child is collected whatever happens). */
        void release(Reaper reaper) {
            if (child) {
                return;
            }
            synchronized (this) {
                if (state.over()) {
                    return;
                }
                moveTo(State.RELEASED);
                closeDescriptor();
                notifyAll();
            }
            reaper.forget(this);
            exit.completeExceptionally(new CancellationException("pid " + pid + ": no longer watched (closed)"));
        }
    }
}
