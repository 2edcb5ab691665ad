package tolvane.management.nativ.process;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.nio.channels.ClosedByInterruptException;
import java.nio.channels.Pipe;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.Optional;
import java.time.Instant;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import tolvane.management.nativ.process.exception.ExitStatusNotKnownException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.ProcessHasExitedException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.management.nativ.process.exception.ProcessTimeoutException;
import tolvane.management.nativ.process.exception.SignalFailedException;
import tolvane.management.nativ.process.exception.StartFailedException;

/**
 * An operating-system process: one started through {@link ProcessRequest}, one adopted by its
 * id, or the current process.
 *
 * <p>Every method may be called from any thread. One library thread learns of the end of every
 * started or adopted process and collects the status of every child, whether or not its object
 * is still held or has been closed: no child is left a zombie. Waits wake at the end, and
 * {@link #isRunning()} is a read of what that thread recorded.
 *
 * <p>Signals go to the process meant or nowhere: they are sent through a process descriptor,
 * which stands for one process and never for another one that gets its id later; once the end
 * is known, nothing is sent at all.
 *
 * <p>After {@link #close()} the queries still answer ({@link #pid()}, {@link #startTime()},
 * {@link #startInstant()}, {@link #isRunning()}, {@link #exitStatus()}, {@link #exitCode()},
 * {@link #toString()}): a child is still collected when it ends, and an adopted or detached
 * process, no longer watched, is looked up by its id and start time. Waits, signals, pipes and
 * {@link #toHandle()} throw {@link IllegalStateException} after {@code close()}. Closing does
 * not end the process; it only lets go of it.
 *
 * <p>The current process ({@link #current()}) refuses to be waited for, stopped, killed or
 * signalled, as the JDK's {@link ProcessHandle#current()} does; it can be asked for a thread
 * dump.
 *
 * <p>Pipes: the server's ends of the pipes that {@link ProcessRequest#standardInput(
 * ProcessRequest.Redirect)} and its kin asked for are here, as streams and as selectable
 * channels (one pair of objects per pipe: a stream and its channel are the same end, and closing
 * either closes it). The streams read and write the pipe as the JDK's process streams do,
 * unbuffered and blocking, and an interrupt does not close them; once the pipe's channel has been
 * asked for, its stream reads or writes through the channel, as {@link
 * java.nio.channels.Channels#newInputStream} does, and then needs the channel in blocking mode.
 * Neither is made before it is asked for: a pipe nobody reads costs its descriptors only. A pipe
 * holds 64 KB: a child that fills its output pipe stops until somebody reads it, so a caller that
 * only waits for the end of such a child waits for ever. Read the output before or while
 * waiting, in as many threads as there are pipes or with one selector over the channels, or let
 * {@link #communicate(byte[])} or {@link #readAllOutput()} do it. The library's own watching of
 * the process does not depend on the pipes: the end is known when the process ends, whether its
 * pipes are open, full or still held by its descendants. {@link #close()} closes the pipes.
 *
 * <p>A pipe whose stream and channel were never asked for is closed when the process ends, as the
 * JDK's process streams are: standard output and error first keep what their pipes hold (up to
 * 64 KB each, what a pipe of the usual size holds: 16 pages of 4 KB), and a stream or channel asked
 * for later reads that and then the end of the data; standard input refuses to be written from
 * then on. So a caller that only waits, or reads the output after the end, holds no descriptor
 * once the process has ended, closed or not. What descendants of the process write to the pipe
 * after that goes nowhere (they get a broken pipe); ask for the stream before the end to read
 * it. A pipe that held more than that stays open until the object is unreachable as well, and is
 * then closed. A stream or channel that was asked for is the caller's, to close as any stream:
 * it stays open as long as it is held, the object's end or reachability notwithstanding.
 */
public final class NativeProcess implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();
    private static final int SIGQUIT = 3;
    private static final int SIGKILL = 9;
    private static final int SIGTERM = 15;

    private enum Role { CHILD, DETACHED, ADOPTED, CURRENT }

    private final long pid;
    private final Role role;
    private final Reaper.Entry entry;
    private final boolean groupLeader;
    private final Cleaner.Cleanable cleanable;
    private final ProcessPipes pipes;
    private volatile boolean closed;
    private ProcessHandle handle;
    /** What was started, for messages and {@link #toString()}; null when not known. */
    volatile String command;
    /** How many bytes of each output {@link #readAllOutput(Duration)} keeps. */
    volatile long outputLimit = ProcessRequest.DEFAULT_OUTPUT_LIMIT;
    /** The control group of the process's own, or null; set once, before the object is handed out. */
    private volatile OwnCgroup cgroup;

    private NativeProcess(long pid, Role role, Reaper.Entry entry, boolean groupLeader) {
        this(pid, role, entry, groupLeader, ProcessPipes.NONE);
    }

    private NativeProcess(long pid, Role role, Reaper.Entry entry, boolean groupLeader, ProcessPipes pipes) {
        this.pid = pid;
        this.pipes = pipes;
        this.role = role;
        this.entry = entry;
        this.groupLeader = groupLeader;
        if (entry != null && !entry.child) {
            Reaper reaper = Reaper.get();
            this.cleanable = CLEANER.register(this, () -> entry.release(reaper));
        } else if (pipes != ProcessPipes.NONE) {
            // Neither action may refer to this object: they name the entry and the pipes only.
            entry.exit.whenComplete((status, failure) -> pipes.processEnded());
            this.cleanable = CLEANER.register(this,
                    () -> entry.exit.whenComplete((status, failure) -> pipes.dropUnreached()));
        } else {
            this.cleanable = null;
        }
    }

    /**
     * Takes over a process the raw glue has just started: the native record is released at once,
     * and the process is watched by its descriptor from now on. A child cannot have been
     * collected yet (it is ours and nobody waits for it), so its id still names it here.
     */
    static NativeProcess started(long nativeHandle, boolean detached, long ticksBefore, boolean groupLeader)
            throws NativeProcessException {
        return started(nativeHandle, detached, ticksBefore, groupLeader, ProcessPipes.NONE);
    }

    /** {@link #started(long, boolean, long, boolean)} of a child with the server's ends of its pipes. */
    static NativeProcess started(long nativeHandle, boolean detached, long ticksBefore, boolean groupLeader,
            ProcessPipes pipes) throws NativeProcessException {
        return started(nativeHandle, detached, ticksBefore, groupLeader, pipes, null);
    }

    /**
     * {@link #started(long, boolean, long, boolean, ProcessPipes)} of a child in a control group
     * of its own (null: none), which is removed once the child has ended and the group is empty.
     */
    static NativeProcess started(long nativeHandle, boolean detached, long ticksBefore, boolean groupLeader,
            ProcessPipes pipes, OwnCgroup cgroup) throws NativeProcessException {
        NativeProcess p = startedEntry(nativeHandle, detached, ticksBefore, groupLeader, pipes, cgroup);
        p.cgroup = cgroup;
        return p;
    }

    private static NativeProcess startedEntry(long nativeHandle, boolean detached, long ticksBefore,
            boolean groupLeader, ProcessPipes pipes, OwnCgroup cgroup) throws NativeProcessException {
        Reaper reaper = Reaper.get();
        long started;
        try {
            started = SupervisionGlue.startedChild(nativeHandle, reaper.usesDescriptors());
        } finally {
            UnixProcessGlue.done(nativeHandle);
        }
        int pid = (int) (started >> 32);
        int fd = (int) started;
        Reaper.Entry e;
        if (!detached) {
            // Without a descriptor (none available, or the table full) the child is collected by
            // its id, which stays its own until then.
            e = new Reaper.Entry(reaper, pid, Math.max(fd, -1), true, null, -1);
        } else {
            // Not a child: it may already have ended and its id gone to another process. One
            // that started before this start began is not ours.
            long[] st = new long[2];
            int r = SupervisionGlue.stat(pid, st);
            boolean ours = r == 0 && st[1] >= ticksBefore - 1 && st[0] != 'Z' && st[0] != 'X'
                    && (fd < 0 || SupervisionGlue.signal(fd, pid, 0) != -SupervisionGlue.ESRCH);
            e = new Reaper.Entry(reaper, pid, ours ? Math.max(fd, -1) : -1, false, ExitStatus.Unknown.DETACHED,
                    ours ? st[1] : -1);
            watchCgroup(e, cgroup);
            if (!ours) {
                SupervisionGlue.closeDescriptor(fd);
                e.endNow();
                return new NativeProcess(pid, Role.DETACHED, e, false);
            }
        }
        if (!detached) {
            watchCgroup(e, cgroup);
        }
        reaper.watch(e);
        return new NativeProcess(pid, detached ? Role.DETACHED : Role.CHILD, e, groupLeader, pipes);
    }

    // The group's usage goes on the status; the group goes once the process has ended (or, not
    // a child, is no longer watched) and nothing is left in it.
    private static void watchCgroup(Reaper.Entry e, OwnCgroup cgroup) {
        if (cgroup != null) {
            e.cgroup = cgroup;
            e.exit.whenComplete((s, t) -> cgroup.removeWhenEmpty());
        }
    }

    /**
     * Starts a process as the request describes; the same as {@link ProcessRequest#start()}.
     *
     * @param request what to start and how
     * @return the started process
     * @throws StartFailedException when the start fails, as {@link ProcessRequest#start()}
     *     describes
     */
    public static NativeProcess start(ProcessRequest request) throws StartFailedException {
        return request.start();
    }

    /**
     * Starts a pipeline, as {@link ProcessBuilder#startPipeline(List)} does: the standard output
     * of each stage is a pipe to the standard input of the next one (standard error stays as each
     * stage sets it, {@link ProcessRequest#redirectErrorToOutput()} included). The first stage's
     * input and the last stage's output are as their requests set them (a
     * {@link ProcessRequest.Redirect#PIPE} there is held by that stage's object). The pipes
     * between the stages are the children's alone: the server holds none of their ends once the
     * stages run. When a stage cannot be started, the stages already running are killed and
     * waited for, and the failure is thrown.
     *
     * @param stages the requests, in the order data flows; not changed
     * @return the started processes, in the same order
     * @throws IllegalArgumentException when there are no stages, a stage after the first sets its
     *     standard input, or one before the last sets its standard output
     * @throws IllegalStateException when a stage cannot be started as it is set (a detached
     *     stage, for one: a detached process has no pipes), as {@link ProcessRequest#start()}
     *     describes
     * @throws NativeProcessException when a stage cannot be started, as
     *     {@link ProcessRequest#start()} describes
     * @throws InterruptedException when interrupted while waiting for the stages already started
     *     after a failure; they have been killed
     */
    public static List<NativeProcess> pipeline(ProcessRequest... stages)
            throws NativeProcessException, InterruptedException {
        if (stages.length == 0) {
            throw new IllegalArgumentException("a pipeline needs a stage");
        }
        for (int i = 0; i < stages.length; i++) {
            if (i > 0 && stages[i].setsStream(0)) {
                throw new IllegalArgumentException("stage " + i + " sets its standard input, which is the pipe from stage " + (i - 1));
            }
            if (i < stages.length - 1 && stages[i].setsStream(1)) {
                throw new IllegalArgumentException("stage " + i + " sets its standard output, which is the pipe to stage " + (i + 1));
            }
        }
        List<NativeProcess> started = new ArrayList<>();
        int previous = -1;
        boolean complete = false;
        try {
            for (int i = 0; i < stages.length; i++) {
                int[] link = null;
                try {
                    if (i < stages.length - 1) {
                        try {
                            link = ProcessPipes.openLink();
                        } catch (ProcessPipes.PipeException e) {
                            throw e.asStartFailure("stage " + i);
                        }
                    }
                    started.add(stages[i].start(previous, link == null ? -1 : link[1]));
                } finally {
                    if (link != null) {
                        ProcessPipes.closeDescriptors(previous, link[1]);
                    } else {
                        ProcessPipes.closeDescriptors(previous);
                    }
                    previous = link == null ? -1 : link[0];
                }
            }
            complete = true;
            return started;
        } finally {
            ProcessPipes.closeDescriptors(previous);
            if (!complete) {
                for (NativeProcess p : started) {
                    p.signal(SIGKILL);
                    p.waitFor();
                    p.close();
                }
            }
        }
    }

    /**
     * Adopts a running process by its id. It can be watched, waited for and signalled; its exit
     * status is not learned (it is not our child) unless it is a running child this API started,
     * whose status is then shared.
     *
     * @param pid the id of a running process; the current process's id gives {@link #current()}
     * @return an object for that process
     * @throws IllegalArgumentException when {@code pid} is not positive or too large to be a
     *     process id
     * @throws ProcessHasExitedException when no such process runs (a zombie counts as ended)
     * @throws ProcessOpException when the process cannot be looked at: its descriptor cannot be
     *     opened or its /proc entry cannot be read
     */
    public static NativeProcess adopt(long pid) throws NativeProcessException {
        return adopt(pid, -1);
    }

    /**
     * Adopts the process with this id only if it is the one that started at {@code startTime}
     * (as {@link #startTime()} gave it, for example when it was written to a pid file): a
     * process that got the id later is refused. The system counts start times in clock ticks
     * (a hundredth of a second on most systems), so a process that got the id within the same
     * tick as the one meant cannot be told from it.
     *
     * @param pid the id of a running process
     * @param startTime the start time the process must have, in clock ticks after boot; a
     *     negative value accepts any, as {@link #adopt(long)} does
     * @return an object for that process
     * @throws IllegalArgumentException when {@code pid} is not positive or too large to be a
     *     process id
     * @throws ProcessHasExitedException when no such process runs, or another process has the id
     * @throws ProcessOpException when the process cannot be looked at: its descriptor cannot be
     *     opened or its /proc entry cannot be read
     */
    public static NativeProcess adopt(long pid, long startTime) throws NativeProcessException {
        if (pid <= 0 || pid > Integer.MAX_VALUE) {
            throw new IllegalArgumentException("not a process id: " + pid);
        }
        if (pid == ProcessHandle.current().pid()) {
            if (startTime >= 0 && startTime != current().startTime()) {
                throw new ProcessHasExitedException("pid " + pid + ": is the current process, which did not start at "
                        + startTime, 0, null);
            }
            return current();
        }
        int id = (int) pid;
        Reaper reaper = Reaper.get();
        Reaper.Entry child = reaper.child(id);
        if (child != null && (startTime < 0 || child.startTicks() == startTime)) {
            return new NativeProcess(pid, Role.ADOPTED, child, false);
        }
        int fd = reaper.open(id);
        if (fd == -SupervisionGlue.ESRCH) {
            throw new ProcessHasExitedException("pid " + pid + ": no such process", SupervisionGlue.ESRCH, null);
        }
        if (fd < 0 && fd != -SupervisionGlue.ENOSYS) {
            throw new ProcessOpException("pid " + pid + ": cannot open a process descriptor: " + SupervisionGlue.describe(-fd),
                    -fd, null);
        }
        boolean adopted = false;
        try {
            long[] st = new long[2];
            int r = SupervisionGlue.stat(id, st);
            if (r == -SupervisionGlue.ESRCH || (r == 0 && (st[0] == 'Z' || st[0] == 'X'))) {
                throw new ProcessHasExitedException("pid " + pid + ": the process has ended", 0, null);
            }
            if (r < 0) {
                throw new ProcessOpException("pid " + pid + ": cannot read /proc/" + pid + "/stat: " + SupervisionGlue.describe(-r),
                        -r, null);
            }
            // The descriptor was opened first: if its process still runs now, it has held the id
            // all along, so the start time read in between is its own.
            if (fd >= 0 && SupervisionGlue.signal(fd, id, 0) == -SupervisionGlue.ESRCH) {
                throw new ProcessHasExitedException("pid " + pid + ": the process has ended", 0, null);
            }
            if (startTime >= 0 && st[1] != startTime) {
                throw new ProcessHasExitedException("pid " + pid + ": another process has the id now (it started at "
                        + st[1] + ", the one meant at " + startTime + ")", 0, null);
            }
            Reaper.Entry e = new Reaper.Entry(reaper, id, fd, false, ExitStatus.Unknown.NOT_A_CHILD, st[1]);
            reaper.watch(e);
            adopted = true;
            return new NativeProcess(pid, Role.ADOPTED, e, false);
        } finally {
            if (!adopted) {
                SupervisionGlue.closeDescriptor(fd);
            }
        }
    }

    /**
     * The current process. It refuses waits, stop, kill and signals; a thread dump is allowed.
     *
     * @return a new object for the current process
     */
    public static NativeProcess current() {
        return new NativeProcess(ProcessHandle.current().pid(), Role.CURRENT, null, false);
    }

    /**
     * The process id; still answered after {@link #close()}.
     *
     * @return the process id
     */
    public long pid() {
        return pid;
    }

    /**
     * When the process started, in clock ticks after boot (field 22 of /proc/&lt;pid&gt;/stat):
     * with the id, it names the process for good; keep both to {@link #adopt(long, long)} it
     * later. Still answered after {@link #close()}.
     *
     * @return the start time in clock ticks after boot
     * @throws IllegalStateException when the process ended before its start time was read
     * @throws ProcessOpException for the current process, when its /proc entry cannot be read
     */
    public long startTime() throws NativeProcessException {
        if (role == Role.CURRENT) {
            long[] st = new long[2];
            int r = SupervisionGlue.stat((int) pid, st);
            if (r < 0) {
                throw new ProcessOpException("pid " + pid + ": cannot read /proc/" + pid + "/stat: " + SupervisionGlue.describe(-r),
                        -r, null);
            }
            return st[1];
        }
        long t = entry.startTicks();
        if (t < 0) {
            throw new IllegalStateException("pid " + pid + ": ended before its start time was read");
        }
        return t;
    }

    /**
     * When the process started, as an instant of the wall clock: {@link #startTime()} (a tick is
     * 10 ms, the kernel's {@code USER_HZ}) taken back from now on the boot-time clock, so good to
     * about 10 ms. Still answered after {@link #close()}.
     *
     * @return the moment the process started
     * @throws IllegalStateException when the process ended before its start time was read
     * @throws ProcessOpException for the current process, when its /proc entry cannot be read
     */
    public Instant startInstant() throws NativeProcessException {
        long ticks = startTime();
        long ago = SupervisionGlue.bootTicks() - ticks;
        return Instant.now().minusMillis(ago * 1000 / TICKS_PER_SECOND);
    }

    /** The clock ticks of /proc per second: the kernel's USER_HZ, 100 on every Linux processor. */
    private static final long TICKS_PER_SECOND = 100;

    /**
     * Whether the process is still running: a read of what is known, no system call. After
     * {@link #close()} an adopted or detached process, no longer watched, is looked up by its
     * id and start time instead.
     *
     * @return true until the end of the process is known; always true for the current process
     */
    public boolean isRunning() {
        return entry == null || entry.status == null && !(closed && !entry.child && !stillSameProcess());
    }

    /** For a process no longer watched: whether its id still names the process that started at its start time. */
    private boolean stillSameProcess() {
        long t = entry.startTicks();
        long[] st = new long[2];
        return t >= 0 && SupervisionGlue.stat((int) pid, st) == 0 && st[1] == t && st[0] != 'Z' && st[0] != 'X';
    }

    /**
     * Blocks until the process has ended.
     *
     * @throws IllegalStateException for the current process, after {@link #close()}, and when
     *     an adopted or detached process is closed while the wait goes on
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public void waitFor() throws InterruptedException {
        refuseCurrent("wait for");
        entry.await(Reaper.get(), -1);
    }

    /**
     * Waits at most {@code timeout} for the end; returns as soon as it comes.
     *
     * @param timeout the longest wait; zero only looks, and one too long to count in
     *     nanoseconds waits in effect without a limit
     * @return true when the process has ended (also for a zero time-out on an ended process),
     *     false when the time-out ran out first
     * @throws NullPointerException when {@code timeout} is null
     * @throws IllegalArgumentException when {@code timeout} is negative
     * @throws IllegalStateException for the current process, after {@link #close()}, and when
     *     an adopted or detached process is closed while the wait goes on
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public boolean waitFor(Duration timeout) throws InterruptedException {
        long nanos = nanosOf(timeout);
        refuseCurrent("wait for");
        return entry.await(Reaper.get(), nanos);
    }

    /** A time-out in nanoseconds, {@code Long.MAX_VALUE} for one too long to count. */
    private static long nanosOf(Duration timeout) {
        if (Objects.requireNonNull(timeout, "timeout").isNegative()) {
            throw new IllegalArgumentException("negative time-out: " + timeout);
        }
        try {
            return timeout.toNanos();
        } catch (ArithmeticException tooLong) {
            return Long.MAX_VALUE;
        }
    }

    /**
     * {@link #waitFor(Duration)} in the JDK's {@link Process#waitFor(long, TimeUnit)} shape.
     *
     * @param timeout the longest wait; zero only looks
     * @param unit the unit of {@code timeout}
     * @return true when the process has ended, false when the time-out ran out first
     * @throws NullPointerException when {@code unit} is null
     * @throws IllegalArgumentException when {@code timeout} is negative
     * @throws IllegalStateException for the current process, after {@link #close()}, and when
     *     an adopted or detached process is closed while the wait goes on
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public boolean waitFor(long timeout, TimeUnit unit) throws InterruptedException {
        Objects.requireNonNull(unit, "unit");
        if (timeout < 0) {
            throw new IllegalArgumentException("negative time-out: " + timeout + " " + unit);
        }
        // toNanos saturates: waitFor(Long.MAX_VALUE, DAYS) waits in effect without a limit.
        return waitFor(Duration.ofNanos(unit.toNanos(timeout)));
    }

    /**
     * A future completed with this object once the process has ended (dependent actions run in
     * the common pool, never on the library's own thread). It fails with a
     * {@link java.util.concurrent.CancellationException} when an adopted process is closed first.
     *
     * @return a new future of the end, completed with this object
     * @throws IllegalStateException for the current process, and after {@link #close()}
     */
    public CompletableFuture<NativeProcess> onExit() {
        refuseCurrent("wait for");
        return entry.exit.thenApplyAsync(s -> this);
    }

    /**
     * How the process ended, exactly: an exit code, or the signal and whether it dumped core,
     * or why it is not known. Empty while it runs (and always for the current process). Still
     * answered after {@link #close()}.
     *
     * @return the exit status once the end is known, else empty
     */
    public Optional<ExitStatus> exitStatus() {
        if (entry == null) {
            return Optional.empty();
        }
        ExitStatus s = entry.status;
        if (s == null && !isRunning()) {
            s = ExitStatus.notKnown(role == Role.DETACHED ? ExitStatus.Unknown.DETACHED : ExitStatus.Unknown.NOT_A_CHILD);
        }
        return Optional.ofNullable(s);
    }

    /**
     * What the process used, learned with its exit status: CPU time and peak resident memory for
     * a child of this library; {@linkplain ResourceUsage#isKnown() not known} for an adopted or
     * detached process, or a child whose status someone else collected. Empty while it runs (and
     * always for the current process). Still answered after {@link #close()}.
     *
     * @return the resource use once the end is known, else empty
     */
    public Optional<ResourceUsage> resourceUsage() {
        ExitStatus s = entry == null ? null : entry.status;
        if (s == null) {
            return Optional.empty();
        }
        ResourceUsage u = entry.usage;
        return Optional.of(u != null ? u : ResourceUsage.notKnown(
                s.kind() == ExitStatus.Kind.NOT_KNOWN ? s.whyNotKnown() : ExitStatus.Unknown.COLLECTED_ELSEWHERE));
    }

    /**
     * The exit code as the JDK's {@link Process#exitValue()} and every shell give it: the code
     * the process exited with (0 to 255), or 128 plus the number of the signal that ended it
     * (137 for SIGKILL). {@link #exitStatus()} tells {@code exit 137} from SIGKILL. Still
     * answered after {@link #close()}.
     *
     * @return the exit code, or 128 + the signal's number
     * @throws IllegalThreadStateException while the process runs, as the JDK's
     * @throws ExitStatusNotKnownException when the status is not known (not a child of this
     *     library, detached, or collected by someone else), rather than a code that could pass
     *     for success
     */
    public int exitCode() {
        ExitStatus s = exitStatus().orElse(null);
        if (s == null) {
            throw new IllegalThreadStateException("pid " + pid + ": still running, no exit code yet");
        }
        if (s.kind() == ExitStatus.Kind.NOT_KNOWN) {
            throw new ExitStatusNotKnownException("pid " + pid + ": exit status " + s, s.whyNotKnown());
        }
        return s.shellCode();
    }

    /**
     * Asks the process to end (SIGTERM); nothing is sent once it has ended. Does not wait.
     *
     * @throws SignalFailedException when the system refuses the signal (for lack of rights,
     *     {@link SignalFailedException#isAccessDenied()}, or another reason)
     * @throws IllegalStateException for the current process
     */
    public void stop() throws SignalFailedException {
        signal(SIGTERM);
    }

    /**
     * Ends the process at once (SIGKILL); nothing is sent once it has ended. Does not wait.
     *
     * @throws SignalFailedException when the system refuses the signal (for lack of rights,
     *     {@link SignalFailedException#isAccessDenied()}, or another reason)
     * @throws IllegalStateException for the current process
     */
    public void kill() throws SignalFailedException {
        signal(SIGKILL);
    }

    /**
     * Sends {@code sig} (1 to 64) unless the process has ended.
     *
     * @param sig the signal number, 1 to 64
     * @return true when it was sent, false when the process had ended
     * @throws IllegalArgumentException when {@code sig} is outside 1 to 64
     * @throws SignalFailedException when the system refuses the signal (for lack of rights,
     *     {@link SignalFailedException#isAccessDenied()}, or another reason)
     * @throws IllegalStateException for the current process
     */
    public boolean signal(int sig) throws SignalFailedException {
        if (sig < 1 || sig > 64) {
            throw new IllegalArgumentException("not a signal number: " + sig);
        }
        refuseCurrent("signal");
        return sent(entry.signal(sig), sig, "");
    }

    /**
     * Stops the process: SIGTERM, then, if it has not ended within {@code grace}, SIGKILL; returns
     * once it has ended.
     *
     * @param grace how long the process has to end after SIGTERM
     * @return true when it ended within the grace (or had ended before), false when it had to
     *     be killed
     * @throws NullPointerException when {@code grace} is null
     * @throws IllegalArgumentException when {@code grace} is negative (nothing is sent)
     * @throws SignalFailedException when the system refuses a signal
     * @throws IllegalStateException for the current process
     * @throws InterruptedException when the waiting thread is interrupted; the process may then
     *     still run
     */
    public boolean stop(Duration grace) throws SignalFailedException, InterruptedException {
        return stop(grace, false);
    }

    /**
     * {@link #stop(Duration)}, with {@code processGroup} to the whole process group the process
     * leads (a child started with {@link ProcessRequest#newProcessGroup()}): its descendants in
     * the group get the same signals. The wait is for the process itself: as soon as it has
     * ended, or the grace has run out, the members of its group still running get SIGKILL.
     *
     * @param grace how long the process has to end after SIGTERM
     * @param processGroup true to signal the whole process group the process leads, false for
     *     the process alone, as {@link #stop(Duration)} does
     * @return true when the process itself ended within the grace (or had ended before), false
     *     when it had to be killed
     * @throws NullPointerException when {@code grace} is null
     * @throws IllegalArgumentException when {@code grace} is negative (nothing is sent)
     * @throws IllegalStateException for the current process, and with {@code processGroup} for a
     *     process that does not lead a group this library made
     * @throws SignalFailedException when the system refuses a signal
     * @throws InterruptedException when the waiting thread is interrupted; the process and its
     *     group may then still run
     */
    public boolean stop(Duration grace, boolean processGroup) throws SignalFailedException, InterruptedException {
        Objects.requireNonNull(grace, "grace");
        if (grace.isNegative()) {
            throw new IllegalArgumentException("negative grace: " + grace);
        }
        refuseCurrent("stop");
        if (processGroup && !groupLeader) {
            throw new IllegalStateException("pid " + pid + " does not lead a process group of its own "
                    + "(start it with ProcessRequest.newProcessGroup())");
        }
        if (processGroup) {
            groupSignal(SIGTERM);
        } else {
            signal(SIGTERM);
        }
        boolean ended = waitFor(grace);
        if (processGroup) {
            // Members may outlive the leader; the group id stays theirs while any is left.
            groupSignal(SIGKILL);
        }
        if (!ended) {
            signal(SIGKILL);
            waitFor();
        }
        return ended;
    }

    // --- The whole tree: a control group of its own, else the process group it leads ---

    /**
     * Stops the process with the given scope. {@link Scope#PROCESS} is {@link #stop(Duration)}.
     * {@link Scope#TREE}, for a child in a control group of its own
     * ({@link ProcessRequest#ownCgroup}): SIGTERM to every process in the group (frozen
     * meanwhile, so that the list is exact), a wait of at most {@code grace} for the group to
     * empty, then every process left is killed at once ({@code cgroup.kill} on cgroup v2, Linux
     * 5.14+; freeze, SIGKILL and thaw on the v1 freezer), so no process can fork its way out.
     * For a child that leads its own process group or session: as {@link #stop(Duration,
     * boolean)} with {@code true}. Returns once the process has ended and, with a control group,
     * the group is empty (the library then removes it).
     *
     * @param grace how long the tree has to end after SIGTERM
     * @param scope what to stop
     * @return true when everything ended within the grace, false when something had to be killed
     * @throws IllegalStateException for {@link Scope#TREE} of a process with neither a control
     *     group of its own nor a process group it leads (a walk of the process table would not be
     *     exact), and for the current process
     * @throws NativeProcessException when a signal cannot be sent
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public boolean stop(Duration grace, Scope scope) throws NativeProcessException, InterruptedException {
        Objects.requireNonNull(scope, "scope");
        if (scope == Scope.PROCESS) {
            return stop(grace);
        }
        Objects.requireNonNull(grace, "grace");
        if (grace.isNegative()) {
            throw new IllegalArgumentException("negative grace: " + grace);
        }
        refuseCurrent("stop");
        OwnCgroup g = cgroup;
        if (g == null) {
            requireTree();
            return stop(grace, true);
        }
        g.signalAll(SIGTERM);
        boolean ended = g.awaitEmpty(nanosOf(grace));
        if (!ended) {
            g.killAll();
        }
        waitFor();
        g.awaitEmpty(TREE_END_NANOS);
        return ended;
    }

    /**
     * Kills with the given scope: {@link Scope#PROCESS} is {@link #kill()}; {@link Scope#TREE}
     * kills every process of the control group of the process's own at once, or the process
     * group it leads. Does not wait.
     *
     * @param scope what to kill
     * @throws IllegalStateException for {@link Scope#TREE} as {@link #stop(Duration, Scope)}
     *     says, and for the current process
     * @throws NativeProcessException when a signal cannot be sent
     */
    public void kill(Scope scope) throws NativeProcessException {
        Objects.requireNonNull(scope, "scope");
        if (scope == Scope.PROCESS) {
            kill();
            return;
        }
        refuseCurrent("kill");
        OwnCgroup g = cgroup;
        if (g != null) {
            g.killAll();
            return;
        }
        requireTree();
        groupSignal(SIGKILL);
    }

    /**
     * The processes the tree holds now, the process itself left out: the members of its control
     * group of its own, else its children and theirs as {@code /proc/<pid>/task/<tid>/children}
     * lists them (a process that re-parented itself away is missed there).
     *
     * @return handles of the descendants still running
     * @throws IllegalStateException for the current process
     */
    public List<ProcessHandle> descendants() {
        refuseCurrent("list the descendants of");
        List<Long> pids = new ArrayList<>();
        OwnCgroup g = cgroup;
        if (g != null) {
            pids.addAll(g.members());
        } else {
            java.util.ArrayDeque<Long> todo = new java.util.ArrayDeque<>(List.of(pid));
            java.util.Set<Long> seen = new java.util.HashSet<>();
            while (!todo.isEmpty() && seen.size() < 100_000) {
                long p = todo.poll();
                if (!seen.add(p)) {
                    continue;
                }
                pids.add(p);
                todo.addAll(childrenOf(p));
            }
        }
        List<ProcessHandle> handles = new ArrayList<>();
        for (long p : pids) {
            if (p != pid) {
                ProcessHandle.of(p).ifPresent(handles::add);
            }
        }
        return handles;
    }

    private static final long TREE_END_NANOS = 10_000_000_000L;

    private static List<Long> childrenOf(long p) {
        List<Long> out = new ArrayList<>();
        try (java.nio.file.DirectoryStream<java.nio.file.Path> tasks =
                java.nio.file.Files.newDirectoryStream(java.nio.file.Path.of("/proc/" + p + "/task"))) {
            for (java.nio.file.Path task : tasks) {
                String text = java.nio.file.Files.readString(task.resolve("children")).trim();
                if (!text.isEmpty()) {
                    for (String c : text.split("\\s+")) {
                        out.add(Long.parseLong(c));
                    }
                }
            }
        } catch (IOException | RuntimeException e) {
            // ended meanwhile: no children
        }
        return out;
    }

    private void requireTree() {
        if (!groupLeader) {
            throw new IllegalStateException("pid " + pid + ": its tree cannot be stopped exactly: it has no control group"
                    + " of its own (ProcessRequest.ownCgroup) and leads no process group or session"
                    + " (ProcessRequest.newProcessGroup(), newSession()); a walk of /proc would miss what re-parents");
        }
    }

    private void groupSignal(int sig) throws SignalFailedException {
        int r = entry.status == null ? entry.signalGroup(sig) : SupervisionGlue.signalGroup((int) pid, sig);
        sent(r, sig, "process group of ");
    }

    private boolean sent(int r, int sig, String what) throws SignalFailedException {
        if (r == 0) {
            return true;
        }
        if (r == -SupervisionGlue.ESRCH) {
            return false;
        }
        String message = what + "pid " + pid + ": sending " + ExitStatus.signalName(sig) + ": " + SupervisionGlue.describe(-r);
        throw new SignalFailedException(message, pid, sig, -r);
    }

    /**
     * Asks a Java process for a thread dump on its standard output (SIGQUIT), the current one
     * too; nothing is sent once the process has ended. A process that is not Java's may well
     * end on it.
     *
     * @throws SignalFailedException when the system refuses the signal (for lack of rights,
     *     {@link SignalFailedException#isAccessDenied()}, or another reason)
     */
    public void requestThreadDump() throws SignalFailedException {
        checkOpen();
        if (role == Role.CURRENT) {
            sent(SupervisionGlue.signal(-1, (int) pid, SIGQUIT), SIGQUIT, "");
        } else {
            sent(entry.signal(SIGQUIT), SIGQUIT, "");
        }
    }

    /**
     * The stream that writes to the child's standard input pipe; closing it ends the child's
     * input. The same object on every call.
     *
     * @return the server's end of the standard input pipe, as a stream
     * @throws IllegalStateException when standard input is no pipe, or after {@link #close()}
     */
    public OutputStream standardInput() {
        checkOpen();
        return pipes.inputStream();
    }

    /**
     * The stream that reads the child's standard output pipe (see the class description on
     * reading it while waiting). The same object on every call.
     *
     * @return the server's end of the standard output pipe, as a stream
     * @throws IllegalStateException when standard output is no pipe, or after {@link #close()}
     */
    public InputStream standardOutput() {
        checkOpen();
        return pipes.outputStream(1);
    }

    /**
     * The stream that reads the child's standard error pipe. The same object on every call.
     *
     * @return the server's end of the standard error pipe, as a stream
     * @throws IllegalStateException when standard error is no pipe of its own, or after
     *     {@link #close()}
     */
    public InputStream standardError() {
        checkOpen();
        return pipes.outputStream(2);
    }

    /**
     * The server's end of the standard input pipe as a selectable channel (the same end as
     * {@link #standardInput()}, which writes through it from now on and needs it in blocking
     * mode).
     *
     * @return the write end of the standard input pipe
     * @throws IllegalStateException when standard input is no pipe, or after {@link #close()}
     */
    public Pipe.SinkChannel standardInputChannel() {
        checkOpen();
        return pipes.inputChannel();
    }

    /**
     * The server's end of the standard output pipe as a selectable channel (the same end as
     * {@link #standardOutput()}).
     *
     * @return the read end of the standard output pipe
     * @throws IllegalStateException when standard output is no pipe, or after {@link #close()}
     */
    public Pipe.SourceChannel standardOutputChannel() {
        checkOpen();
        return pipes.outputChannel(1);
    }

    /**
     * The server's end of the standard error pipe as a selectable channel (the same end as
     * {@link #standardError()}).
     *
     * @return the read end of the standard error pipe
     * @throws IllegalStateException when standard error is no pipe of its own, or after
     *     {@link #close()}
     */
    public Pipe.SourceChannel standardErrorChannel() {
        checkOpen();
        return pipes.outputChannel(2);
    }

    /**
     * Writes {@code input} to the child's standard input and closes it, reads its standard output
     * and error pipes to their ends, all at once in the calling thread, then waits for the end:
     * no pipe can fill up while another is waited on. A child that stops reading its input early
     * only ends the writing. The pipes are closed afterwards; bytes already taken from their
     * streams are not in the result.
     *
     * @param input the bytes for standard input; null closes it at once (when it is a pipe)
     * @return what standard output and error gave, and the exit status
     * @throws IllegalStateException when {@code input} is given but standard input is no pipe,
     *     for a process that is not a child (detached, adopted, current), or after
     *     {@link #close()}
     * @throws IOException when reading or writing a pipe fails otherwise
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public ProcessOutput communicate(byte[] input) throws IOException, InterruptedException {
        try {
            return communicate(input, Long.MAX_VALUE, null);
        } catch (TimeoutException cannotHappen) {
            throw new IllegalStateException(cannotHappen);
        }
    }

    /**
     * {@link #communicate(byte[])} within {@code timeout}, as Python's
     * {@code Popen.communicate(input, timeout)}: the time covers the pipes and the wait for the
     * end. When it runs out, {@link TimeoutException} is thrown and the process goes on; what was
     * written and read so far is kept, and the next {@code communicate} goes on from there (its
     * input is then ignored: the first call's input is still being written) and returns all the
     * output, that of earlier calls included. Kill the process and call {@code communicate}
     * again to collect what it wrote before its end.
     *
     * @param input the bytes for standard input; null closes it at once (when it is a pipe)
     * @param timeout the longest time for the whole exchange and the wait; zero only looks
     * @return what standard output and error gave, and the exit status
     * @throws TimeoutException when the pipes are still open or the process still runs once the
     *     time-out has run out; nothing is lost
     * @throws IllegalArgumentException when {@code timeout} is negative
     * @throws IllegalStateException as {@link #communicate(byte[])}
     * @throws IOException when reading or writing a pipe fails otherwise
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public ProcessOutput communicate(byte[] input, Duration timeout)
            throws IOException, InterruptedException, TimeoutException {
        return communicate(input, deadlineOf(timeout), timeout);
    }

    /** The exchange and the wait, until {@code deadline} ({@code Long.MAX_VALUE}: none). */
    private ProcessOutput communicate(byte[] input, long deadline, Duration timeout)
            throws IOException, InterruptedException, TimeoutException {
        return communicate(input, deadline, timeout, Long.MAX_VALUE);
    }

    private ProcessOutput communicate(byte[] input, long deadline, Duration timeout, long limit)
            throws IOException, InterruptedException, TimeoutException {
        requireChild();
        byte[][] read;
        try {
            read = pipes.exchange(input, deadline, limit);
        } catch (InterruptedIOException | ClosedByInterruptException e) {
            InterruptedException interrupted = new InterruptedException("pid " + pid + ": " + e.getMessage());
            interrupted.initCause(e);
            throw interrupted;
        }
        long left = deadline == Long.MAX_VALUE ? -1 : Math.max(0, deadline - System.nanoTime());
        if (!entry.await(Reaper.get(), left)) {
            throw new TimeoutException("pid " + pid + " still runs after " + timeout);
        }
        return output(read);
    }

    private ProcessOutput output(byte[][] read) {
        return new ProcessOutput(read[0], read[1], entry.status, read[2] != null, command == null ? "pid " + pid
                : "pid " + pid + " (" + command + ")");
    }

    /**
     * Closes standard input when it is a pipe, reads standard output and error to their ends
     * (those that are pipes; a line consumer of the request gets its stream's lines instead),
     * and waits for the end, without a time-out. Each output keeps at most the request's
     * {@link ProcessRequest#outputLimit(long)} bytes; the rest is read and dropped
     * ({@link ProcessOutput#truncated()}). A process without pipes is only waited for, as
     * {@link #communicate(byte[])} does.
     *
     * @return what standard output and error gave, and the exit status
     * @throws IllegalStateException for a process that is not a child, or after {@link #close()}
     * @throws IOException when reading a pipe fails
     * @throws InterruptedException when the waiting thread is interrupted; the process goes on
     */
    public ProcessOutput readAllOutput() throws IOException, InterruptedException {
        try {
            return communicate(null, Long.MAX_VALUE, null, outputLimit);
        } catch (TimeoutException cannotHappen) {
            throw new IllegalStateException(cannotHappen);
        }
    }

    /**
     * {@link #readAllOutput()} within {@code timeout}; when the time runs out, the process is
     * killed (SIGKILL) and its status collected, and {@link ProcessTimeoutException} carries
     * what it wrote until then. A descendant that keeps the pipes open after the kill does not
     * hold the call up: what arrived within a short grace is kept, and the pipes are closed.
     * An interrupted call kills the process too.
     *
     * @param timeout the longest time for reading and waiting
     * @return what standard output and error gave, and the exit status
     * @throws ProcessTimeoutException when the process did not end within the time-out; it has
     *     been killed and collected
     * @throws NullPointerException when {@code timeout} is null
     * @throws IllegalArgumentException when {@code timeout} is negative
     * @throws IllegalStateException for a process that is not a child, or after {@link #close()}
     * @throws IOException when reading a pipe fails
     * @throws InterruptedException when the waiting thread is interrupted; the process has been
     *     killed
     */
    public ProcessOutput readAllOutput(Duration timeout)
            throws IOException, InterruptedException, ProcessTimeoutException {
        return readAllOutput(deadlineOf(timeout), timeout);
    }

    /** The end of {@code timeout} from now on {@link System#nanoTime()}; {@code Long.MAX_VALUE} for none. */
    static long deadlineOf(Duration timeout) {
        long nanos = nanosOf(timeout);
        return nanos > Long.MAX_VALUE / 2 ? Long.MAX_VALUE : System.nanoTime() + nanos;
    }

    /** {@link #readAllOutput(Duration)} until {@code deadline}, the end of {@code timeout}. */
    ProcessOutput readAllOutput(long deadline, Duration timeout)
            throws IOException, InterruptedException, ProcessTimeoutException {
        // Refused before anything is read: a refusal kills nothing.
        requireChild();
        boolean done = false;
        try {
            ProcessOutput out = communicate(null, deadline, timeout, outputLimit);
            done = true;
            return out;
        } catch (TimeoutException e) {
            entry.signal(SIGKILL);
            entry.await(Reaper.get(), -1);
            byte[][] read;
            try {
                read = pipes.exchange(null, System.nanoTime() + KILLED_DRAIN_NANOS, outputLimit);
            } catch (TimeoutException heldByDescendant) {
                read = pipes.collected();
            }
            done = true;
            pipes.closeAll();
            ProcessTimeoutException t = new ProcessTimeoutException("pid " + pid
                    + (command == null ? "" : " (" + command + ")") + ": killed after the time-out of " + timeout, output(read));
            t.initCause(e);
            throw t;
        } finally {
            if (!done) {
                // Interrupted, or a pipe or a line consumer failed: nobody collects the output any more.
                entry.signal(SIGKILL);
            }
        }
    }

    /** How long the output of a process killed at its time-out is still read, for pipes a descendant holds. */
    private static final long KILLED_DRAIN_NANOS = 200_000_000L;

    /**
     * The JDK's handle of the process.
     *
     * @return the handle, the same one on every call
     * @throws IllegalStateException when the process has ended before the handle was first
     *     asked for (its id may belong to another process by now)
     */
    public ProcessHandle toHandle() {
        checkOpen();
        if (role == Role.CURRENT) {
            return ProcessHandle.current();
        }
        synchronized (this) {
            if (handle == null) {
                // Looked up while the process is known to hold its id: the JDK's handle keeps
                // the start time it reads and tells a later process with the same id apart.
                handle = entry.lookUpHandle();
                if (handle == null) {
                    throw new IllegalStateException("pid " + pid + " has ended; its id may name another process by now");
                }
            }
            return handle;
        }
    }

    /**
     * Lets go of the process and closes the server's ends of its pipes. Idempotent. A child is
     * still collected when it ends; an adopted
     * or detached process is no longer watched (waits on this object then end with
     * {@link IllegalStateException}).
     */
    @Override
    public void close() {
        closed = true;
        pipes.closeAll();
        if (cleanable != null) {
            cleanable.clean();
        }
    }

    private void requireChild() {
        checkOpen();
        if (role != Role.CHILD) {
            throw new IllegalStateException("pid " + pid + " is no child of this server with pipes");
        }
    }

    private void checkOpen() {
        if (closed) {
            throw new IllegalStateException("process object is closed (pid " + pid + ")");
        }
    }

    private void refuseCurrent(String what) {
        if (closed) {
            throw new IllegalStateException("cannot " + what + " pid " + pid
                    + ": the process object is closed (its status, exitStatus(), is still readable)");
        }
        if (role == Role.CURRENT) {
            throw new IllegalStateException("cannot " + what + " the current process (pid " + pid + ")");
        }
    }

    @Override
    public String toString() {
        return "NativeProcess[pid=" + pid + ", " + role.name().toLowerCase(java.util.Locale.ROOT) + ", "
                + (command == null ? "" : command + ", ")
                + exitStatus().map(ExitStatus::toString).orElse("running") + (closed ? ", closed" : "") + "]";
    }
}
