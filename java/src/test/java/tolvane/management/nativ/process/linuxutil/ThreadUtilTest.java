package tolvane.management.nativ.process.linuxutil;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import tolvane.testing.ChildJvm;
import tolvane.testing.IsolatedJvm;
import tolvane.testing.RecordingHandler;

/** Native mutexes shared by Java threads, and the threading-model test. */
class ThreadUtilTest {
    private static final String LOGGER = "tolvane.management.nativ.process";

    // The second thread of every sequence: a mutex's owner is the thread that locked it.
    private ExecutorService other;

    @BeforeEach
    void startOtherThread() {
        other = Executors.newSingleThreadExecutor();
    }

    @AfterEach
    void stopOtherThread() throws InterruptedException {
        other.shutdownNow();
        assertTrue(other.awaitTermination(10, TimeUnit.SECONDS));
    }

    private <T> T onOther(Callable<T> call) throws Exception {
        return other.submit(call).get(10, TimeUnit.SECONDS);
    }

    private static String id(long mutex) {
        return String.format("[0x%x]", (int) mutex);
    }

    @Test
    void trylockIsExclusiveAcrossThreads() throws Exception {
        long m = ThreadUtil.createMutex();
        assertNotEquals(0L, m);
        assertEquals(0, ThreadUtil.mutexTrylock(m));
        assertEquals(-1, onOther(() -> ThreadUtil.mutexTrylock(m)));
        ThreadUtil.mutexUnlock(m);
        assertEquals(0, onOther(() -> ThreadUtil.mutexTrylock(m)));
        assertEquals(-1, ThreadUtil.mutexTrylock(m));
        onOther(() -> {
            ThreadUtil.mutexUnlock(m);
            return null;
        });
        assertEquals(0, ThreadUtil.freeMutex(m));
    }

    @Test
    void lockWaitsForTheOwnerToUnlock() throws Exception {
        long m = ThreadUtil.createMutex();
        ThreadUtil.mutexLock(m);
        AtomicBoolean released = new AtomicBoolean();
        CountDownLatch started = new CountDownLatch(1);
        Future<Boolean> waiter = other.submit(() -> {
            started.countDown();
            ThreadUtil.mutexLock(m);
            boolean sawRelease = released.get();
            ThreadUtil.mutexUnlock(m);
            return sawRelease;
        });
        assertTrue(started.await(10, TimeUnit.SECONDS));
        // Give the other thread time to reach the lock; it must still be
        // waiting there when the owner lets go.
        Thread.sleep(200);
        assertFalse(waiter.isDone());
        released.set(true);
        ThreadUtil.mutexUnlock(m);
        assertTrue(waiter.get(10, TimeUnit.SECONDS));
        assertEquals(0, ThreadUtil.freeMutex(m));
    }

    @Test
    void lockedMutexIsKeptByFreeAndCanBeFreedAfterUnlock() throws Exception {
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            long m = ThreadUtil.createMutex();
            ThreadUtil.mutexLock(m);
            assertEquals(1, ThreadUtil.freeMutex(m));
            // Still a working mutex.
            assertEquals(-1, onOther(() -> ThreadUtil.mutexTrylock(m)));
            ThreadUtil.mutexUnlock(m);
            assertEquals(0, ThreadUtil.freeMutex(m));
            String id = id(m);
            assertEquals(List.of("Trying to init the mutex: " + id, "Doing a lock on mutex: " + id,
                    "Doing a destroy on mutex: " + id, "Could not destroy mutex: " + id,
                    "Doing a trylock on mutex: " + id, "Doing an unlock on mutex: " + id,
                    "Doing a destroy on mutex: " + id, "Doing a free on mutex data: " + id), h.messages());
        }
    }

    @Test
    void handleZeroIsNoMutex() {
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            assertEquals(0, ThreadUtil.mutexTrylock(0));
            ThreadUtil.mutexLock(0);
            ThreadUtil.mutexLock(0);  // a real mutex would wait for itself here
            ThreadUtil.mutexUnlock(0);
            assertEquals(0, ThreadUtil.freeMutex(0));
            assertEquals(List.of(), h.messages());
        }
    }

    @Test
    void threadsOfThisJvmShareOneProcessId() {
        assertTrue(ThreadUtil.isPOSIXThreading());
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            assertTrue(ThreadUtil.isPOSIXThreading());
            // Tested before: no thread is started again.
            assertEquals(List.of("Trying to determine if the threading mode is NPTL.", "NPTL or similar detected."),
                    h.messages());
        }
    }

    @Test
    void firstTestStartsOneThreadAndLaterOnesUseTheAnswer() throws Exception {
        ChildJvm.Result r = new IsolatedJvm().run("tolvane.testing.ThreadingModelChildMain");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        String pid = r.output().lines().findFirst().orElseThrow().substring("pid ".length());
        assertTrue(r.output().contains("call 1 true [Trying to determine if the threading mode is NPTL., "
                + "Thread created? ( 0 == created): [0].  Main pid: [" + pid + "].  Child pid: [" + pid + "], "
                + "NPTL or similar detected.]\n"), r.output());
        assertTrue(r.output().contains("call 2 true [Trying to determine if the threading mode is NPTL., "
                + "NPTL or similar detected.]\n"), r.output());
    }

    @Test
    void threadThatCannotStartDecidesForGood() throws Exception {
        ChildJvm.Result r = new IsolatedJvm().run("tolvane.testing.ThreadingModelChildMain", "refuse");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        String pid = r.output().lines().findFirst().orElseThrow().substring("pid ".length());
        // EAGAIN (11): the C library had no room for the thread's stack.
        assertTrue(r.output().contains("call 1 false [Trying to determine if the threading mode is NPTL., "
                + "Thread created? ( 0 == created): [11].  Main pid: [" + pid + "].  Child pid: [0], "
                + "LinuxThreads or similar detected.]\n"), r.output());
        assertTrue(r.output().contains("call 2 false [Trying to determine if the threading mode is NPTL., "
                + "LinuxThreads or similar detected.]\n"), r.output());
    }
}
