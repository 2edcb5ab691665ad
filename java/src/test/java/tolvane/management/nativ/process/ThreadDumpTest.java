package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** pokeVMThreadDump on a child JVM started through create: its redirected output then holds the dump. */
class ThreadDumpTest {
    @TempDir
    Path dir;

    private static String awaitText(Path file, String text) throws Exception {
        for (int i = 0; i < 600; i++) {
            String content = Files.exists(file) ? Files.readString(file) : "";
            if (content.contains(text)) {
                return content;
            }
            Thread.sleep(50);
        }
        return Files.exists(file) ? Files.readString(file) : "";
    }

    @Test
    void childJvmWritesAThreadDumpAndRunsOn() throws Exception {
        Path out = dir.resolve("out.txt");
        Path err = dir.resolve("err.txt");
        long h = UnixProcessGlue.create(System.getProperty("java.home") + "/bin/java",
                new String[] {"-Xshare:auto", "-XX:-UsePerfData", "-cp", System.getProperty("tolvane.test.classpath"),
                        "tolvane.testing.DumpTargetMain"},
                null, dir.toString(), 20, new String[] {null, "!out.txt", "!err.txt"}, 022, null, null, 0, null,
                false, false);
        try {
            assertTrue(awaitText(out, "READY").contains("READY"), "the child JVM did not start");
            UnixProcessGlue.pokeVMThreadDump(h);
            String dump = awaitText(out, "\"dump-target-main\"");
            assertTrue(dump.contains("Full thread dump"), dump);
            assertTrue(dump.contains("\"dump-target-main\""), dump);
            assertEquals(1, UnixProcessGlue.ping(h), "a JVM runs on after its thread dump");
            UnixProcessGlue.stop(h);
            UnixProcessGlue.waitForTermination(h);
            assertEquals(143, UnixProcessGlue.getExitCode(h), "a JVM ends on SIGTERM with 128 + 15");
        } finally {
            UnixProcessGlue.kill(h);
            UnixProcessGlue.waitForTermination(h);
            UnixProcessGlue.done(h);
        }
    }
}
