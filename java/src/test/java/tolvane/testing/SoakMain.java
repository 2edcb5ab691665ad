package tolvane.testing;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import java.util.stream.Stream;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.InvalidDirectoryException;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.ProcessStillActiveException;

/**
 * The soak, run in a JVM of its own (SoakTest starts it): 16 threads for the given number of
 * seconds mix attached and detached starts, failing starts, pings, timed waits, stops and kills on
 * private processes, and pings, queries and adoptions on processes that all threads share (one
 * thread now and then replaces a shared process, alone). Before and after, it measures its own
 * descriptors, threads, resident size and native heap, and at the end it must have no child, not
 * even a zombie: it is the subreaper of its detached processes.
 *
 * <p>Prints one "KEY:value" line per figure, and "ERROR:..." for every unexpected outcome.
 */
public final class SoakMain {
    private static final int THREADS = 16;
    private static final int SHARED = 4;

    private final Path work;
    private final long[] shared = new long[SHARED];
    private final ReentrantReadWriteLock[] sharedLocks = new ReentrantReadWriteLock[SHARED];
    private final AtomicLong starts = new AtomicLong();
    private final AtomicLong failedStarts = new AtomicLong();
    private final AtomicLong operations = new AtomicLong();
    private final AtomicLong failedDetached = new AtomicLong();
    private final AtomicLong orphansReaped = new AtomicLong();
    private final List<String> errors = java.util.Collections.synchronizedList(new ArrayList<>());

    // This JVM stands in for init: the grandchild of a failed detached start
    // ends by itself, comes here and is nobody's to collect. The reaper
    // collects such orphans, and only those: every process a handle stands for
    // is in `known` from its create to its done, and a create holds the read
    // lock until its process is registered, so the reaper (write lock) never
    // sees a process of a handle that is not yet registered.
    private final java.util.Set<Long> known = java.util.concurrent.ConcurrentHashMap.newKeySet();
    private final ReentrantReadWriteLock startLock = new ReentrantReadWriteLock();

    private SoakMain(Path work) {
        this.work = work;
        for (int i = 0; i < SHARED; i++) {
            sharedLocks[i] = new ReentrantReadWriteLock();
        }
    }

    public static void main(String[] args) throws Exception {
        long seconds = Long.parseLong(args[0]);
        int rc = ProcessHooks.becomeSubreaper();
        if (rc != 0) {
            System.out.println("ERROR:cannot become a subreaper: " + rc);
        }
        Path work = Files.createTempDirectory("soak");
        SoakMain soak = new SoakMain(work);
        // A first short round brings the JVM, its allocator arenas and the
        // library to their working size; the figures are taken after it.
        soak.round(Math.min(3, seconds));
        Figures before = Figures.now();
        soak.starts.set(0);
        soak.failedStarts.set(0);
        soak.operations.set(0);
        soak.failedDetached.set(0);
        soak.orphansReaped.set(0);
        long begun = System.nanoTime();
        soak.round(seconds);
        double took = (System.nanoTime() - begun) / 1e9;
        Figures after = Figures.now();
        try (Stream<Path> files = Files.list(work)) {
            for (Path p : (Iterable<Path>) files::iterator) {
                Files.delete(p);
            }
        }
        Files.delete(work);

        System.out.println("SECONDS:" + String.format("%.1f", took));
        System.out.println("STARTS:" + soak.starts.get());
        System.out.println("FAILED_STARTS:" + soak.failedStarts.get());
        System.out.println("OPERATIONS:" + soak.operations.get());
        System.out.println("FDS:" + before.fds + "," + after.fds);
        System.out.println("THREADS:" + before.threads + "," + after.threads);
        System.out.println("RSS_KB:" + before.rssKb + "," + after.rssKb);
        System.out.println("MALLOC_KB:" + before.mallocKb + "," + after.mallocKb);
        System.out.println("FAILED_DETACHED:" + soak.failedDetached.get());
        System.out.println("ORPHANS_REAPED:" + soak.orphansReaped.get());
        System.out.println("CHILDREN:" + ProcessHandle.current().children().count());
        System.out.println("REAP:" + ProcessHooks.reapAnyNow());
        for (String e : soak.errors) {
            System.out.println("ERROR:" + e);
        }
    }

    /** Runs the mix on THREADS threads for `seconds`, then ends the shared processes. */
    private void round(long seconds) throws Exception {
        for (int i = 0; i < SHARED; i++) {
            shared[i] = startSleeper(3600, false);
        }
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        List<Future<?>> workers = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            long seed = t * 7919L + seconds;
            workers.add(pool.submit(() -> work(new Random(seed), deadline)));
        }
        java.util.concurrent.ScheduledExecutorService reaper = Executors.newSingleThreadScheduledExecutor();
        reaper.scheduleWithFixedDelay(this::reapOrphans, 500, 500, TimeUnit.MILLISECONDS);
        for (Future<?> f : workers) {
            f.get();
        }
        reaper.shutdown();
        if (!reaper.awaitTermination(60, TimeUnit.SECONDS)) {
            errors.add("the reaper did not end");
        }
        pool.shutdown();
        if (!pool.awaitTermination(60, TimeUnit.SECONDS)) {
            errors.add("the worker threads did not end");
        }
        for (int i = 0; i < SHARED; i++) {
            killAndRelease(shared[i], 9);
        }
        // The last orphans may still be on their way to ending.
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (orphansReaped.get() < failedDetached.get() && System.nanoTime() < until) {
            reapOrphans();
            Thread.sleep(20);
        }
        expect(orphansReaped.get() == failedDetached.get(),
                "orphans reaped " + orphansReaped.get() + " of " + failedDetached.get() + " failed detached starts");
    }

    private void reapOrphans() {
        startLock.writeLock().lock();
        try {
            for (ProcessHandle child : (Iterable<ProcessHandle>) ProcessHandle.current().children()::iterator) {
                long pid = child.pid();
                if (!known.contains(pid) && isZombie(pid)) {
                    ProcessHooks.reap((int) pid);
                    orphansReaped.incrementAndGet();
                }
            }
        } finally {
            startLock.writeLock().unlock();
        }
    }

    private static boolean isZombie(long pid) {
        try {
            String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
            return stat.substring(stat.lastIndexOf(')') + 2).startsWith("Z");
        } catch (IOException e) {
            return false;
        }
    }

    private void work(Random random, long deadline) {
        while (System.nanoTime() < deadline) {
            int pick = random.nextInt(100);
            try {
                if (pick < 15) {
                    exitCode(random.nextInt(256));
                } else if (pick < 25) {
                    killed();
                } else if (pick < 32) {
                    stopped();
                } else if (pick < 42) {
                    detached();
                } else if (pick < 52) {
                    failing(random.nextInt(3));
                } else if (pick < 55) {
                    timedWait();
                } else if (pick < 62) {
                    redirected(random);
                } else if (pick < 96) {
                    useShared(random.nextInt(SHARED));
                } else if (pick < 98) {
                    replaceShared(random.nextInt(SHARED));
                } else {
                    self();
                }
                operations.incrementAndGet();
            } catch (Throwable e) {
                errors.add(pick + ": " + e);
            }
        }
    }

    private long start(String exe, String[] argv, String[] redirects, String dir, boolean detached)
            throws NativeProcessException {
        startLock.readLock().lock();
        try {
            long h = UnixProcessGlue.create(exe, argv, null, dir, 20, redirects, 022, null, null, 0, null,
                    redirects == null, detached);
            known.add(Long.parseLong(UnixProcessGlue.id(h)));
            starts.incrementAndGet();
            return h;
        } catch (NativeProcessException e) {
            if (detached) {
                failedDetached.incrementAndGet();
            }
            throw e;
        } finally {
            startLock.readLock().unlock();
        }
    }

    /** done, and the handle's process is no longer one of ours. */
    private void release(long h) throws NativeProcessException {
        long pid = Long.parseLong(UnixProcessGlue.id(h));
        UnixProcessGlue.done(h);
        known.remove(pid);
    }

    private long startSleeper(int seconds, boolean detached) throws NativeProcessException {
        return start("/bin/sleep", new String[] {Integer.toString(seconds)}, null, null, detached);
    }

    private void expect(boolean ok, String what) {
        if (!ok) {
            errors.add(what);
        }
    }

    private void exitCode(int code) throws NativeProcessException {
        long h = start("/bin/sh", new String[] {"-c", "exit " + code}, null, null, false);
        UnixProcessGlue.waitForTermination(h);
        expect(UnixProcessGlue.getExitCode(h) == code, "exit code of sh -c exit " + code);
        expect(UnixProcessGlue.ping(h) == 0, "ping after the end");
        release(h);
    }

    private void killAndRelease(long h, int signal) throws NativeProcessException {
        UnixProcessGlue.kill(h);
        UnixProcessGlue.waitForTermination(h);
        expect(UnixProcessGlue.getExitCode(h) == signal, "exit code after kill: " + UnixProcessGlue.getExitCode(h));
        release(h);
    }

    private void killed() throws NativeProcessException {
        long h = startSleeper(30, false);
        expect(UnixProcessGlue.ping(h) == 1, "ping of a running sleeper");
        killAndRelease(h, 9);
    }

    private void stopped() throws NativeProcessException {
        long h = startSleeper(30, false);
        UnixProcessGlue.stop(h);
        UnixProcessGlue.waitForTermination(h);
        expect(UnixProcessGlue.getExitCode(h) == 15, "exit code after stop");
        UnixProcessGlue.stop(h);  // ended: nothing happens
        release(h);
    }

    private void detached() throws Exception {
        long h = start("/bin/sleep", new String[] {"0.1"}, null, null, true);
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (UnixProcessGlue.ping(h) == 1 && System.nanoTime() < until) {
            Thread.sleep(20);
        }
        expect(UnixProcessGlue.ping(h) == 0, "a detached sleeper was never seen to end");
        release(h);
    }

    private void failing(int kind) {
        try {
            switch (kind) {
                case 0 -> start("/nonexistent/program", null, null, null, false);
                case 1 -> start("/bin/true", null, null, "/nonexistent/directory", false);
                default -> start("/nonexistent/program", null, null, null, true);
            }
            errors.add("a start that must fail succeeded: " + kind);
        } catch (InvalidExecutableException | InvalidDirectoryException e) {
            failedStarts.incrementAndGet();
        } catch (NativeProcessException e) {
            errors.add("failing start " + kind + ": " + e);
        }
    }

    private void timedWait() throws NativeProcessException {
        long h = startSleeper(30, false);
        try {
            UnixProcessGlue.waitForTerminationWithTimeout(h, 1);
            errors.add("a timed wait on a running sleeper returned");
        } catch (ProcessStillActiveException e) {
            // expected
        }
        killAndRelease(h, 9);
    }

    private void redirected(Random random) throws Exception {
        Path out = work.resolve("out-" + Thread.currentThread().getId() + "-" + random.nextInt(4));
        long h = start("/bin/sh", new String[] {"-c", "echo soak"}, new String[] {null, "!" + out, null},
                null, false);
        UnixProcessGlue.waitForTermination(h);
        expect(UnixProcessGlue.getExitCode(h) == 0, "redirected echo");
        release(h);
        expect(Files.readString(out).equals("soak\n"), "redirected output");
    }

    private void useShared(int i) throws NativeProcessException {
        sharedLocks[i].readLock().lock();
        try {
            long h = shared[i];
            expect(UnixProcessGlue.ping(h) == 1, "ping of a shared sleeper");
            try {
                UnixProcessGlue.getExitCode(h);
                errors.add("exit code of a running shared sleeper");
            } catch (ProcessStillActiveException e) {
                // expected
            }
            try {
                UnixProcessGlue.waitForTerminationWithTimeout(h, 0);
                errors.add("a zero time-out wait returned");
            } catch (ProcessStillActiveException e) {
                // expected
            }
            String id = UnixProcessGlue.id(h);
            long adopted = UnixProcessGlue.recreate(id);
            expect(UnixProcessGlue.ping(adopted) == 1, "ping of an adopted shared sleeper");
            expect(id.equals(UnixProcessGlue.id(adopted)), "id of the adopted record");
            UnixProcessGlue.done(adopted);
        } finally {
            sharedLocks[i].readLock().unlock();
        }
    }

    private void replaceShared(int i) throws NativeProcessException {
        sharedLocks[i].writeLock().lock();
        try {
            killAndRelease(shared[i], 9);
            shared[i] = startSleeper(3600, false);
        } finally {
            sharedLocks[i].writeLock().unlock();
        }
    }

    private void self() throws NativeProcessException {
        long h = UnixProcessGlue.createSelf();
        expect(UnixProcessGlue.ping(h) == 1, "ping of the current process");
        UnixProcessGlue.done(h);
    }

    /** The JVM's own descriptors, threads, resident size and native heap. */
    private record Figures(long fds, long threads, long rssKb, long mallocKb) {
        static Figures now() throws IOException, InterruptedException {
            for (int i = 0; i < 3; i++) {
                System.gc();
                Thread.sleep(300);
            }
            long fds;
            try (Stream<Path> s = Files.list(Path.of("/proc/self/fd"))) {
                fds = s.count() - 1;  // the listing's own descriptor
            }
            long threads;
            try (Stream<Path> s = Files.list(Path.of("/proc/self/task"))) {
                threads = s.count();
            }
            long rss = 0;
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("VmRSS:")) {
                    rss = Long.parseLong(line.replaceAll("[^0-9]", ""));
                }
            }
            return new Figures(fds, threads, rss, SoakHooks.mallocInUse() / 1024);
        }
    }
}
