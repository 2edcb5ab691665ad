package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import tolvane.testing.ChildJvm;
import tolvane.testing.NonChildProcess;
import tolvane.testing.Privilege;

/**
 * Another user's process, seen from a JVM that runs as {@code daemon}: the
 * system refuses both the signals and the existence probe, and every native
 * says so instead of claiming success.
 */
class OtherUserProcessTest {
    private static final String EPERM = " 001: Operation not permitted";

    @Test
    void everyNativeReportsTheRefusal() throws Exception {
        Privilege.assumeRoot("to run a process as nobody and a JVM as daemon");
        try (NonChildProcess target = NonChildProcess.start(60, "setpriv", "--reuid=nobody", "--regid=nogroup",
                "--clear-groups")) {
            ChildJvm.Result r = ChildJvm.run(Map.of(), List.of("-XX:-UsePerfData"), "tolvane.testing.OtherUserMain",
                    target.pidText());
            String out = r.output();
            assertEquals(0, r.exitCode(), out);
            assertFalse(r.hasJniWarnings(), out);
            assertTrue(out.contains("BECAME:0\n"), out);
            for (String expected : List.of(
                    "OP:ping:ProcessOpException|Error pinging process. " + EPERM,
                    // the terminate signal was refused: no success although nothing was signalled
                    "OP:stop:ProcessOpException|Error stopping process. " + EPERM,
                    "OP:kill:AccessDeniedException|Error terminating process. " + EPERM,
                    "OP:pokeVMThreadDump:ProcessOpException|Error causing JVM dump. " + EPERM,
                    "OP:getExitCode:ProcessOpException|Error getting exitcode. " + EPERM,
                    "OP:waitForTermination:ProcessOpException|Error waiting for process to terminate. " + EPERM,
                    "OP:waitForTerminationWithTimeout:ProcessOpException|Error waiting for process to terminate. "
                            + EPERM,
                    "OP:recreate:ProcessOpException|Error recreating process object. " + EPERM,
                    "ID:" + target.pid())) {
                assertTrue(out.contains(expected + "\n"), expected + "\n" + out);
            }
            assertTrue(target.isAlive(), "nothing reached the process");
        }
    }
}
