package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import tolvane.testing.ChildJvm;
import tolvane.testing.ProcessHooks;

/**
 * Detached starts, made by a child JVM. This JVM is the subreaper of its
 * descendants, so the detached processes become its children once their
 * intermediate parent has gone, and it collects them: none is left behind as a
 * zombie that nobody reaps.
 */
class DetachedProcessTest {
    @Test
    void detachedProcessIsNotAChildOfItsStarterAndIsSeenToEnd() throws Exception {
        assertEquals(0, ProcessHooks.becomeSubreaper());
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), "tolvane.testing.DetachedCreateMain");
        String out = r.output();
        int reaped = 0;
        for (int i = 0; i < 100 && reaped < 2; i++) {
            int pid = ProcessHooks.reapAnyNow();
            if (pid > 0) {
                reaped++;
            } else {
                Thread.sleep(50);
            }
        }
        assertEquals(0, r.exitCode(), out);
        assertFalse(r.hasJniWarnings(), out);
        Map<String, String> values = new HashMap<>();
        for (String line : out.split("\n")) {
            int colon = line.indexOf(':');
            if (colon > 0 && !line.startsWith("RECORD")) {
                values.put(line.substring(0, colon), line.substring(colon + 1));
            }
        }
        // handed over to this JVM, the subreaper, once the intermediate child had gone
        assertEquals(Long.toString(ProcessHandle.current().pid()), values.get("PARENT"), out);
        assertNotEquals(values.get("SELF"), values.get("PARENT"), out);
        assertEquals("1", values.get("PING"), out);
        // seen to end although nobody had collected it yet; its exit code is never learned
        assertEquals("0,0", values.get("AFTER"), out);
        assertEquals("InvalidExecutableException|Error creating new process. 002: No such file or directory",
                values.get("FAILED"), out);
        assertTrue(out.contains("RECORD:Calling unix_CreateDetachedProcess.\n"), out);
        assertEquals(2, reaped, "both detached processes ended and were collected here");
    }
}
