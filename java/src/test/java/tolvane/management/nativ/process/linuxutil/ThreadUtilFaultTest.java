package tolvane.management.nativ.process.linuxutil;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import tolvane.management.nativ.process.exception.OutOfMemoryException;
import tolvane.testing.FaultHooks;
import tolvane.testing.RecordingHandler;

/** ThreadUtil when memory or threads are refused (the JVM runs with the fault shim preloaded). */
class ThreadUtilFaultTest {
    private static final int ENOMEM = 12;
    private static final int EAGAIN = 11;

    @BeforeEach
    void shimIsThere() {
        assertTrue(FaultHooks.available(), "the fault shim must be preloaded");
        FaultHooks.reset();
        FaultHooks.trackHeap();
    }

    @AfterEach
    void nothingLeft() {
        FaultHooks.reset();
        assertEquals(0, FaultHooks.liveBlocks(), "heap blocks of libnativeprocess left allocated");
    }

    @Test
    void createMutexWithoutMemoryThrowsOutOfMemoryWithTheFixedMessage() {
        FaultHooks.arm("malloc", 1, 1, ENOMEM);
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class, ThreadUtil::createMutex);
        assertEquals("Unrecoverable error.  Could not allocate memory for a new pthreads mutex", e.getMessage());
        assertEquals(1, FaultHooks.injected("malloc"));
        // The next one works, and is freed again.
        long mutex = assertDoesNotThrowMutex();
        assertEquals(0, ThreadUtil.freeMutex(mutex));
    }

    /**
     * The first test of the threading model cannot start its thread: the answer is false, and stays false
     * without a second attempt. No other test of this JVM asks the question.
     */
    @Test
    void refusedProbeThreadAnswersLinuxThreadsForGood() {
        try (RecordingHandler h = new RecordingHandler("tolvane.management.nativ.process")) {
            FaultHooks.arm("pthread_create", 1, -1, EAGAIN);
            assertFalse(ThreadUtil.isPOSIXThreading());
            assertEquals(1, FaultHooks.injected("pthread_create"));
            List<String> first = h.messages();
            assertEquals("Trying to determine if the threading mode is NPTL.", first.get(0));
            assertTrue(first.get(1).matches("Thread created\\? \\( 0 == created\\): \\[11\\]\\.  Main pid: \\[\\d+\\]\\."
                    + "  Child pid: \\[0\\]"), first.get(1));
            assertEquals("LinuxThreads or similar detected.", first.get(2));
            FaultHooks.reset();
            FaultHooks.arm("pthread_create", 0, 0, 0);  // counts only
            h.clear();
            assertFalse(ThreadUtil.isPOSIXThreading());
            assertEquals(0, FaultHooks.calls("pthread_create"));
            assertEquals(List.of("Trying to determine if the threading mode is NPTL.",
                    "LinuxThreads or similar detected."), h.messages());
        }
    }

    private static long assertDoesNotThrowMutex() {
        try {
            return ThreadUtil.createMutex();
        } catch (OutOfMemoryException e) {
            throw new AssertionError(e);
        }
    }
}
