package tolvane.examples;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import tolvane.testing.ChildJvm;

/** The supervisor example runs as its documentation says. */
class SupervisorExampleTest {
    @Test
    void restartsAWorkerThatDiesAndWritesItsLogs(@TempDir Path dir) throws Exception {
        Path logs = dir.resolve("logs");
        Files.setPosixFilePermissions(dir, java.nio.file.attribute.PosixFilePermissions.fromString("rwxr-xr-x"));
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), "tolvane.examples.Supervisor", logs.toString(), "4",
                "/bin/sh", "-c", "echo tick; exit 1");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        Matcher done = Pattern.compile("done after (\\d+) start").matcher(r.output());
        assertTrue(done.find(), r.output());
        int starts = Integer.parseInt(done.group(1));
        assertTrue(starts >= 2, r.output());
        assertTrue(r.output().contains("ended with 1"), r.output());
        assertEquals(starts, Files.readAllLines(logs.resolve("worker.out")).stream().filter("tick"::equals).count());
        if (System.getProperty("user.name").equals("root")) {
            PosixFileAttributes attrs = Files.readAttributes(logs.resolve("worker.out"), PosixFileAttributes.class);
            assertEquals("nobody", attrs.owner().getName(), "the worker runs unprivileged");
        }
    }

    @Test
    void stopsALongRunningWorkerOnShutdown(@TempDir Path dir) throws Exception {
        Path logs = dir.resolve("logs");
        // The worker's directory must be reachable by the unprivileged worker.
        Files.setPosixFilePermissions(dir, java.nio.file.attribute.PosixFilePermissions.fromString("rwxr-xr-x"));
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), "tolvane.examples.Supervisor", logs.toString(), "2",
                "/bin/sleep", "600");
        assertEquals(0, r.exitCode(), r.output());
        assertTrue(r.output().contains("worker stopped (killed by SIGTERM (15))"), r.output());
        assertTrue(r.output().contains("done after 1 start(s)"), r.output());
    }
}
