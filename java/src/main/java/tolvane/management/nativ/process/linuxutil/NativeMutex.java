package tolvane.management.nativ.process.linuxutil;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import tolvane.management.nativ.process.exception.OutOfMemoryException;

/**
 * A native (POSIX) mutex, for coordination with code that uses the same native lock.
 *
 * <p>The rules of a default POSIX mutex are enforced here rather than left to crash or hang the
 * JVM: only the owning thread may unlock, a thread may not lock twice, and the mutex is freed
 * only when nobody holds it. An unreachable mutex that was never closed is freed by a cleaner.
 */
public final class NativeMutex implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();

    private final State state;
    private final Cleaner.Cleanable cleanable;

    /**
     * Creates an unlocked mutex.
     *
     * @throws OutOfMemoryException when the native side has no memory for it
     */
    public NativeMutex() throws OutOfMemoryException {
        this.state = new State(ThreadUtil.createMutex());
        this.cleanable = CLEANER.register(this, state);
    }

    /** Blocks until the calling thread holds the mutex. */
    public void lock() {
        long h = state.beginLock();
        try {
            ThreadUtil.mutexLock(h);
            state.locked();
        } finally {
            state.end();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Takes the mutex if it is free; never blocks.
     *
     * @return true when the calling thread now holds it
     */
    public boolean tryLock() {
        long h = state.beginLock();
        try {
            boolean acquired = ThreadUtil.mutexTrylock(h) == 0;
            if (acquired) {
                state.locked();
            }
            return acquired;
        } finally {
            state.end();
            Reference.reachabilityFence(this);
        }
    }

    /** Releases the mutex; only the thread that holds it may. */
    public void unlock() {
        long h = state.beginUnlock();
        try {
            ThreadUtil.mutexUnlock(h);
        } finally {
            state.end();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Frees the mutex. Idempotent.
     *
     * @throws IllegalStateException while a thread holds it or waits for it
     */
    @Override
    public void close() {
        state.beginClose();
        cleanable.clean();
    }

    private static final class State implements Runnable {
        private long handle;
        private Thread owner;
        private int callsInProgress;
        private boolean closed;

        State(long handle) {
            this.handle = handle;
        }

        synchronized long beginLock() {
            check();
            if (owner == Thread.currentThread()) {
                throw new IllegalStateException("mutex already held by this thread");
            }
            callsInProgress++;
            return handle;
        }

        synchronized void locked() {
            owner = Thread.currentThread();
        }

        synchronized long beginUnlock() {
            check();
            if (owner != Thread.currentThread()) {
                throw new IllegalMonitorStateException("mutex not held by this thread");
            }
            owner = null;
            callsInProgress++;
            return handle;
        }

        synchronized void end() {
            callsInProgress--;
        }

        synchronized void beginClose() {
            if (closed) {
                return;
            }
            if (owner != null || callsInProgress > 0) {
                throw new IllegalStateException("mutex is in use");
            }
            closed = true;
        }

        private void check() {
            if (closed) {
                throw new IllegalStateException("mutex is closed");
            }
        }

        @Override
        public void run() {
            long h;
            synchronized (this) {
                h = handle;
                handle = 0;
                closed = true;
            }
            if (h != 0) {
                ThreadUtil.freeMutex(h);
            }
        }
    }
}
