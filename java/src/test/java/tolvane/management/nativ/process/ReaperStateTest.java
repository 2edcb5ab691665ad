package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import tolvane.testing.NonChildProcess;

/**
 * The states of a reaper's entry as the supervision of real processes moves them, one path of
 * the table in {@link Reaper.Entry} per test.
 */
@Timeout(60)
class ReaperStateTest {
    private static final Reaper REAPER = Reaper.get();

    private static void eventually(Supplier<Boolean> condition, String what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (!condition.get()) {
            assertTrue(System.nanoTime() < deadline, what);
            Thread.sleep(5);
        }
    }

    private static Reaper.Entry adopted(long pid, boolean descriptor) {
        int fd = descriptor ? REAPER.open((int) pid) : -1;
        long[] st = new long[2];
        assertEquals(0, SupervisionGlue.stat((int) pid, st));
        return new Reaper.Entry(REAPER, (int) pid, fd, false, ExitStatus.Unknown.NOT_A_CHILD, st[1]);
    }

    @Test
    void aWatchedDescriptorIsInTheSetThenWaitedOnThenBackThenEnded() throws Exception {
        Assumptions.assumeTrue(REAPER.usesDescriptors(), "needs process descriptors (Linux 5.3)");
        try (NonChildProcess sleeper = NonChildProcess.start(30)) {
            Reaper.Entry e = adopted(sleeper.pid(), true);
            assertEquals(Reaper.State.NEW, e.state());
            REAPER.watch(e);
            assertEquals(Reaper.State.IN_SET, e.state());
            // A waiter takes the descriptor out of the set while it watches ...
            CompletableFuture<Boolean> waiter = CompletableFuture.supplyAsync(() -> {
                try {
                    return e.await(REAPER, TimeUnit.SECONDS.toNanos(2));
                } catch (InterruptedException ex) {
                    throw new IllegalStateException(ex);
                }
            });
            eventually(() -> e.state() == Reaper.State.WAITED_ON, "a waiter watches the descriptor");
            // ... and gives it back when it leaves before the end.
            assertEquals(false, waiter.get(10, TimeUnit.SECONDS));
            assertEquals(Reaper.State.IN_SET, e.state());
            sleeper.end();
            assertTrue(e.await(REAPER, TimeUnit.SECONDS.toNanos(10)));
            assertEquals(Reaper.State.ENDED, e.state());
            assertEquals(-SupervisionGlue.ESRCH, e.signal(0));
        }
    }

    @Test
    void withoutADescriptorTheEntryIsPolledUntilItEnds() throws Exception {
        try (NonChildProcess sleeper = NonChildProcess.start(30)) {
            Reaper.Entry e = adopted(sleeper.pid(), false);
            REAPER.watch(e);
            assertEquals(Reaper.State.POLLED, e.state());
            assertEquals(0, e.signal(0));
            sleeper.end();
            assertTrue(e.await(REAPER, TimeUnit.SECONDS.toNanos(10)));
            assertEquals(Reaper.State.ENDED, e.state());
        }
    }

    @Test
    void aReleasedEntryStaysReleasedAndRefusesWaitsAndSignals() throws Exception {
        try (NonChildProcess sleeper = NonChildProcess.start(30)) {
            Reaper.Entry e = adopted(sleeper.pid(), REAPER.usesDescriptors());
            REAPER.watch(e);
            e.release(REAPER);
            assertEquals(Reaper.State.RELEASED, e.state());
            e.release(REAPER);
            assertEquals(Reaper.State.RELEASED, e.state());
            assertTrue(e.exit.isCompletedExceptionally());
            assertThrows(CancellationException.class, e.exit::join);
            assertThrows(IllegalStateException.class, () -> e.await(REAPER, 0));
            assertEquals(-SupervisionGlue.ESRCH, e.signal(0));
            // The end of a released entry is never recorded.
            sleeper.end();
            assertTrue(e.check(REAPER));
            assertEquals(Reaper.State.RELEASED, e.state());
            assertEquals(null, e.status);
        }
    }

    @Test
    void anEntryFoundEndedBeforeItsWatchEndsAtOnce() throws Exception {
        try (NonChildProcess sleeper = NonChildProcess.start(30)) {
            Reaper.Entry e = adopted(sleeper.pid(), false);
            e.endNow();
            assertEquals(Reaper.State.ENDED, e.state());
            assertEquals(ExitStatus.Unknown.NOT_A_CHILD, e.exit.get(1, TimeUnit.SECONDS).whyNotKnown());
        }
    }
}
