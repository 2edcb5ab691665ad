package tolvane.testing;

import org.junit.jupiter.api.Test;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * Cases that hang on purpose, for the checks that a hanging case fails within its deadline and
 * is named: tests/CMakeLists.txt runs each case on its own. Not a test class of the suite: its
 * name does not end in "Test".
 */
class HangingCases {
    /** Waits for a child that never ends: the wait answers the time-out's interrupt. */
    @Test
    void waitsForAChildThatNeverEnds() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "1000").start()) {
            try {
                p.waitFor();
            } finally {
                p.kill();
            }
        }
    }

    /** Spins through every interrupt: only the class's deadline ends it. */
    @Test
    void ignoresEveryInterrupt() {
        for (;;) {
            try {
                Thread.sleep(1000);
            } catch (InterruptedException ignored) {
                // on purpose
            }
        }
    }
}
