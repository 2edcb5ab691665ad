package tolvane.management.nativ.process;

import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.locks.LockSupport;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * The library's thread that makes the children which die with the server. The kernel ties a
 * parent-death signal to the thread that made the child, not to the process: a child made by a
 * thread of the caller's (a request thread of a pool that shrinks) would be killed when that
 * thread ends. This thread never ends while the library is loaded: it is made once, catches
 * everything, and nothing else can reach it, so its children get the signal only when the whole
 * server goes.
 *
 * <p>Starts that die with the server are made one at a time, in the order they were asked; the
 * calling thread waits for its own, uninterruptibly (an interrupt is kept for afterwards: the
 * child may exist by then, and its handle must not be lost).
 */
final class Starter {
    /** A start to run on the thread. */
    @FunctionalInterface
    interface Start {
        long run() throws NativeProcessException;
    }

    private static final class Job {
        final Start start;
        final Thread caller = Thread.currentThread();
        volatile boolean done;
        long handle;
        Throwable failure;

        Job(Start start) {
            this.start = start;
        }
    }

    private static final LinkedBlockingQueue<Job> JOBS = new LinkedBlockingQueue<>();
    private static final Thread THREAD = new Thread(Starter::serve, "tolvane-process-starter");

    static {
        THREAD.setDaemon(true);
        THREAD.start();
    }

    private Starter() {}

    /** Runs {@code start} on the library's thread and returns its handle, or throws what it threw. */
    static long run(Start start) throws NativeProcessException {
        Job job = new Job(start);
        JOBS.add(job);
        boolean interrupted = false;
        while (!job.done) {
            LockSupport.park(job);
            interrupted |= Thread.interrupted();
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
        if (job.failure instanceof NativeProcessException e) {
            throw e;
        }
        if (job.failure instanceof RuntimeException e) {
            throw e;
        }
        if (job.failure instanceof Error e) {
            throw e;
        }
        return job.handle;
    }

    /** Whether the calling thread is the library's starting thread (for the tests). */
    static Thread thread() {
        return THREAD;
    }

    private static void serve() {
        for (;;) {
            Job job;
            try {
                job = JOBS.take();
            } catch (InterruptedException e) {
                continue;  // nobody but the library knows this thread; it goes on
            }
            try {
                job.handle = job.start.run();
            } catch (Throwable t) {
                job.failure = t;
            }
            job.done = true;
            LockSupport.unpark(job.caller);
        }
    }
}
