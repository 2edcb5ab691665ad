package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import org.junit.jupiter.api.Test;

/**
 * The numbers the Java side compares the natives' results with come from the library itself:
 * each one is what the natives really answer.
 */
class SupervisionGlueConstantsTest {
    @Test
    void aNameTheLibraryDoesNotKnowIsRefused() {
        assertEquals(Long.MIN_VALUE, SupervisionGlue.namedConstant("NO_SUCH_CONSTANT"));
        assertEquals(Long.MIN_VALUE, SupervisionGlue.namedConstant("esrch"));
        assertEquals(Long.MIN_VALUE, SupervisionGlue.namedConstant(null));
    }

    @Test
    void theNumbersAreTheOnesTheNativesAnswer() throws Exception {
        // No process has an id above the kernel's limit (at most 2^22).
        assertEquals(-SupervisionGlue.ESRCH, SupervisionGlue.pidfdOpen(Integer.MAX_VALUE));
        assertEquals(-SupervisionGlue.ESRCH, SupervisionGlue.signal(-1, Integer.MAX_VALUE, 0));
        // The current process is no child of itself.
        int self = (int) ProcessHandle.current().pid();
        assertEquals(-SupervisionGlue.ECHILD, SupervisionGlue.collect(-1, self, null));
        assertTrue(SupervisionGlue.BATCH > 0);
        assertTrue(SupervisionGlue.EMFILE != SupervisionGlue.ENFILE);
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "30").start()) {
            // A running child, not collected by the call (WNOHANG): the reaper still gets it.
            assertEquals(SupervisionGlue.NOT_ENDED, SupervisionGlue.collect(-1, (int) p.pid(), null));
            p.kill();
            assertTrue(p.waitFor(Duration.ofSeconds(10)));
            assertEquals(ExitStatus.Kind.KILLED, p.exitStatus().orElseThrow().kind());
        }
    }
}
