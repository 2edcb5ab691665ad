package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;
import tolvane.management.nativ.process.exception.ProcessStillActiveException;
import tolvane.testing.NonChildProcess;
import tolvane.testing.RecordingHandler;

/** The timed wait from Java: its time is the sum of its 2-second (or shorter) sleeps. */
class ProcessWaitTest {
    private static final String LOGGER = "tolvane.management.nativ.process";

    private static List<String> sleeps(RecordingHandler trace) {
        return trace.messages().stream().filter(m -> m.startsWith("Time to sleep: ")).toList();
    }

    @Test
    void timeoutRunsOutWhileTheProcessRunsOn() throws Exception {
        try (NonChildProcess p = NonChildProcess.start(60); RecordingHandler trace = new RecordingHandler(LOGGER)) {
            long h = UnixProcessGlue.recreate(p.pidText());
            try {
                trace.clear();
                ProcessStillActiveException e = assertThrows(ProcessStillActiveException.class,
                        () -> UnixProcessGlue.waitForTerminationWithTimeout(h, 3));
                assertEquals("Error waiting for process to terminate. ", e.getMessage());
                assertEquals(List.of("Time to sleep: [2].  Timeout seconds is: [3].  SLEEP_INTERVAL is: [2]",
                        "Time to sleep: [1].  Timeout seconds is: [3].  SLEEP_INTERVAL is: [2]"), sleeps(trace));
                assertEquals(1, UnixProcessGlue.ping(h));
            } finally {
                UnixProcessGlue.done(h);
            }
        }
    }

    @Test
    void withoutALimitTheWaitReturnsOnceTheProcessHasEnded() throws Exception {
        try (NonChildProcess p = NonChildProcess.start(1); RecordingHandler trace = new RecordingHandler(LOGGER)) {
            long h = UnixProcessGlue.recreate(p.pidText());
            try {
                UnixProcessGlue.waitForTerminationWithTimeout(h, -1);
                assertTrue(p.hasEnded());
                assertEquals(0, UnixProcessGlue.ping(h));
                assertEquals(0, UnixProcessGlue.getExitCode(h));
                assertFalse(sleeps(trace).isEmpty(), "the process ran when the wait began");
                assertEquals(List.of(), trace.messages().stream().filter(m -> m.contains("Timeout seconds is: [-1]")
                        && !m.startsWith("Time to sleep: [2]")).toList());
            } finally {
                UnixProcessGlue.done(h);
            }
        }
    }
}
