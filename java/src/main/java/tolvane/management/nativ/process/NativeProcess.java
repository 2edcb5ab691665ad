package tolvane.management.nativ.process;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * An operating-system process: one started through {@link ProcessRequest}, one adopted by its
 * id, or the current process.
 *
 * <p>Every method may be called from any thread. The native record behind the object is
 * released by {@link #close()}, once no call on it is in progress any more; a process object
 * that becomes unreachable without being closed is released by a cleaner. After {@code close()}
 * every method but {@code close()} and {@link #pid()} throws {@link IllegalStateException}: no
 * native call ever sees a released record.
 *
 * <p>Closing does not end the process; it only lets go of it.
 */
public final class NativeProcess implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();

    private final Handle handle;
    private final Cleaner.Cleanable cleanable;
    private final long pid;

    private NativeProcess(long nativeHandle, long pid) {
        this.handle = new Handle(nativeHandle);
        this.cleanable = CLEANER.register(this, handle);
        this.pid = pid;
    }

    /** Takes ownership of a fresh native handle; it is released if anything goes wrong here. */
    static NativeProcess own(long nativeHandle) throws NativeProcessException {
        try {
            return new NativeProcess(nativeHandle, Long.parseLong(UnixProcessGlue.id(nativeHandle)));
        } catch (NativeProcessException | RuntimeException | Error e) {
            UnixProcessGlue.done(nativeHandle);
            throw e;
        }
    }

    /**
     * Starts a process as the request describes.
     *
     * @param request what to start and how
     * @return the started process
     * @throws NativeProcessException when the start fails; the subclass tells why
     */
    public static NativeProcess start(ProcessRequest request) throws NativeProcessException {
        return request.start();
    }

    /**
     * Adopts a running process by its id. Its exit code is never learned (it is not our child),
     * but it can be watched, waited for and signalled.
     *
     * @param pid the id of the process
     * @return the adopted process
     * @throws IllegalArgumentException when {@code pid} is not positive
     * @throws tolvane.management.nativ.process.exception.ProcessHasExitedException when no such
     *     process runs
     * @throws NativeProcessException when it cannot be adopted for another reason
     */
    public static NativeProcess adopt(long pid) throws NativeProcessException {
        if (pid <= 0 || pid > Integer.MAX_VALUE) {
            throw new IllegalArgumentException("not a process id: " + pid);
        }
        return own(UnixProcessGlue.recreate(Long.toString(pid)));
    }

    /**
     * The current process. Waiting on it is refused.
     *
     * @return the process this code runs in
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static NativeProcess current() throws NativeProcessException {
        return own(UnixProcessGlue.createSelf());
    }

    /**
     * The process id; known even after {@link #close()}.
     *
     * @return the id
     */
    public long pid() {
        return pid;
    }

    /**
     * Whether the process is still running; never blocks.
     *
     * @return true while it runs
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public boolean isRunning() throws NativeProcessException {
        long h = handle.enter();
        try {
            return UnixProcessGlue.ping(h) != 0;
        } finally {
            leave();
        }
    }

    /**
     * Blocks until the process has ended.
     *
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public void waitFor() throws NativeProcessException {
        long h = handle.enter();
        try {
            UnixProcessGlue.waitForTermination(h);
        } finally {
            leave();
        }
    }

    /**
     * Waits at most {@code seconds} for the process to end (polling every two seconds).
     *
     * @param seconds how long to wait at most
     * @return true when it ended, false when it was still running at the end of the time
     * @throws IllegalArgumentException when {@code seconds} is negative
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public boolean waitFor(int seconds) throws NativeProcessException {
        if (seconds < 0) {
            throw new IllegalArgumentException("negative time-out: " + seconds);
        }
        long h = handle.enter();
        try {
            UnixProcessGlue.waitForTerminationWithTimeout(h, seconds);
            return true;
        } catch (tolvane.management.nativ.process.exception.ProcessStillActiveException e) {
            return false;
        } finally {
            leave();
        }
    }

    /**
     * The exit status (0 to 255), or the number of the signal that ended the process. Only a
     * child's code is known; an adopted process gives 0.
     *
     * @return the exit status or signal number
     * @throws tolvane.management.nativ.process.exception.ProcessStillActiveException while it runs
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public int exitCode() throws NativeProcessException {
        long h = handle.enter();
        try {
            return UnixProcessGlue.getExitCode(h);
        } finally {
            leave();
        }
    }

    /**
     * Asks the process to end (SIGTERM).
     *
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public void stop() throws NativeProcessException {
        long h = handle.enter();
        try {
            UnixProcessGlue.stop(h);
        } finally {
            leave();
        }
    }

    /**
     * Ends the process at once (SIGKILL).
     *
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public void kill() throws NativeProcessException {
        long h = handle.enter();
        try {
            UnixProcessGlue.kill(h);
        } finally {
            leave();
        }
    }

    /**
     * Asks a Java process for a thread dump on its standard output (SIGQUIT).
     *
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public void requestThreadDump() throws NativeProcessException {
        long h = handle.enter();
        try {
            UnixProcessGlue.pokeVMThreadDump(h);
        } finally {
            leave();
        }
    }

    /**
     * Lets go of the process. Idempotent; safe while other threads are inside a call on this
     * object (the record is released when the last of them leaves).
     */
    @Override
    public void close() {
        if (handle.close()) {
            cleanable.clean();
        }
    }

    private void leave() {
        if (handle.leave()) {
            cleanable.clean();
        }
        Reference.reachabilityFence(this);
    }

    @Override
    public String toString() {
        return "NativeProcess[pid=" + pid + "]";
    }

    /**
     * The native record and the count of calls in progress on it. Also the cleaner's action,
     * so it must not refer to the process object.
     */
    private static final class Handle implements Runnable {
        private long nativeHandle;
        private int callsInProgress;
        private boolean closed;

        Handle(long nativeHandle) {
            this.nativeHandle = nativeHandle;
        }

        synchronized long enter() {
            if (closed) {
                throw new IllegalStateException("process object is closed");
            }
            callsInProgress++;
            return nativeHandle;
        }

        /** @return true when the record is now due for release */
        synchronized boolean leave() {
            callsInProgress--;
            return closed && callsInProgress == 0;
        }

        /** @return true when the record is now due for release */
        synchronized boolean close() {
            closed = true;
            return callsInProgress == 0;
        }

        @Override
        public void run() {
            long h;
            synchronized (this) {
                h = nativeHandle;
                nativeHandle = 0;
                closed = true;
            }
            if (h != 0) {
                UnixProcessGlue.done(h);
            }
        }
    }
}
