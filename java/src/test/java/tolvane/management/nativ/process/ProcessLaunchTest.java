package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.testing.ChildJvm;
import tolvane.testing.Privilege;

/**
 * The two ways a start makes its child inside a JVM: in the JVM's memory (the
 * default) and by fork (__JNI_PROCESS_LAUNCH=fork). The child's trace goes to
 * its standard output with the JVM's id, never into the JVM's logging, and the
 * JVM's own trace goes on into Java logging afterwards.
 */
class ProcessLaunchTest {
    private static String value(String output, String key) {
        Matcher m = Pattern.compile("(?m)^" + key + ":(.*)$").matcher(output);
        return m.find() ? m.group(1) : "<no " + key + ">";
    }

    private static List<String> records(String output) {
        List<String> records = new ArrayList<>();
        for (String line : output.split("\n")) {
            if (line.startsWith("RECORD:")) {
                records.add(line.substring("RECORD:".length()));
            }
        }
        return records;
    }

    /** "none": any value but "fork" means the default. */
    @ParameterizedTest
    @ValueSource(strings = {"none", "fork"})
    void childTracesToItsStandardOutputAndTheJvmsTraceGoesOn(String launch) throws Exception {
        ChildJvm.Result r = ChildJvm.run(Map.of("__JNI_PROCESS_DEBUG", "", "__JNI_PROCESS_ENTRYEXIT", "",
                "__JNI_PROCESS_LAUNCH", launch), List.of(), "tolvane.testing.LaunchTraceMain");
        String out = r.output();
        assertEquals(0, r.exitCode(), out);
        assertFalse(r.hasJniWarnings(), out);
        assertEquals("InvalidExecutableException", value(out, "FAILED"), out);
        assertEquals("0", value(out, "EXIT"), out);
        assertEquals("true", value(out, "DEBUG"), out);

        String self = value(out, "SELF");
        String prefix = "Time: \\[0x[0-9a-f]+\\], Process: \\[" + self + "\\], Thread: \\[0x[0-9a-f]+\\]: ";
        Matcher reset = Pattern.compile(prefix + "Process ID being reset for Linux after FORK\\.  Pid is: (\\d+)\n")
                .matcher(out);
        List<String> children = new ArrayList<>();
        while (reset.find()) {
            children.add(reset.group(1));
        }
        assertEquals(2, children.size(), out);
        assertEquals(value(out, "CHILD"), children.get(1), out);
        assertFalse(children.contains(self), out);
        assertTrue(Pattern.compile(prefix + "> entering: \\[SetupChildContext\\(\\)\\]\n").matcher(out).find(), out);
        assertTrue(Pattern.compile(prefix + "Past SetupChildContext and execvp block\\.  An error occurred\\.  "
                + "Return value is: \\[11\\] and sysErr is: \\[2\\]\n").matcher(out).find(), out);

        List<String> records = records(out);
        assertTrue(records.contains("WaitForExecOutcome completed.  Return value was: [11] and sysErr was: [2]"),
                records.toString());
        assertTrue(records.contains("Result from spawn was: [0]."), records.toString());
        assertTrue(records.contains("> entering: [unix_CreateProcess()]"), records.toString());
        for (String m : records) {
            assertFalse(m.contains("SetupChildContext") || m.contains("Process ID being reset"), m);
        }
    }

    @Test
    void eightThreadsStartAtOnce() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(8);
        try {
            List<Future<Integer>> results = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                results.add(pool.submit(() -> {
                    int failures = 0;
                    for (int i = 0; i < 25; i++) {
                        long h = UnixProcessGlue.create("/bin/true", null, null, null, 20, null, 022, null, null, 0,
                                null, false, false);
                        try {
                            UnixProcessGlue.waitForTermination(h);
                            failures += UnixProcessGlue.getExitCode(h) == 0 ? 0 : 1;
                        } finally {
                            UnixProcessGlue.done(h);
                        }
                    }
                    return failures;
                }));
            }
            for (Future<Integer> f : results) {
                assertEquals(0, f.get());
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /** The value of a "Name:" line of /proc/<pid>/status, or "" once the process is gone. */
    private static String statusField(long pid, String name) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
                if (line.startsWith(name + ":")) {
                    return line.substring(name.length() + 1).trim();
                }
            }
        } catch (java.io.IOException gone) {
            // ended meanwhile
        }
        return "";
    }

    /**
     * A child that waits in its preparation as nobody (its standard input a
     * FIFO without a writer) must not run this JVM's signal handlers: with
     * HotSpot's handlers, a SIGSEGV from any process of that user would make
     * a child forked from this JVM write an error report of this JVM's memory
     * (hs_err_pid&lt;N&gt;.log). The child shows no caught signal, ends by the
     * signal, and leaves no report; its start reports success, as every end
     * of file before a report does. Run by both ways of the suite (the start
     * helper, and with jvm-fork.* the fork).
     */
    @Test
    void aPreparingChildOfAnotherUserRunsNoHandlerOfTheJvm() throws Exception {
        Privilege.assumeRoot("to start a child as nobody");
        Path dir = Files.createTempDirectory("launch-crash");
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", "-m", "666", fifo.toString()).start().waitFor());
        long before = ProcessHandle.current().children().count();
        ExecutorService starter = Executors.newSingleThreadExecutor();
        Future<Long> start = starter.submit(() -> UnixProcessGlue.create("/bin/sleep", new String[] {"60"}, null,
                dir.toString(), 20, new String[] {fifo.toString(), null, null}, 022, null, "nobody", 0, null, false,
                false));
        long child = -1;
        long handle = 0;
        boolean collected = false;
        try {
            child = assertTimeoutPreemptively(Duration.ofSeconds(20), () -> {
                for (;;) {
                    for (ProcessHandle h : ProcessHandle.current().children().toList()) {
                        if (statusField(h.pid(), "Uid").startsWith("65534")) {
                            return h.pid();
                        }
                    }
                    Thread.sleep(5);
                }
            });
            assertEquals("0000000000000000", statusField(child, "SigCgt"), "caught signals of the preparing child");
            assertEquals(0, new ProcessBuilder("kill", "-11", Long.toString(child)).start().waitFor());
            handle = start.get(20, TimeUnit.SECONDS);
            assertNotEquals(0, handle);
            long started = handle;
            assertTimeoutPreemptively(Duration.ofSeconds(20), () -> UnixProcessGlue.waitForTermination(started));
            collected = true;
            assertEquals(11, UnixProcessGlue.getExitCode(handle), "the child did not end by SIGSEGV");
            for (Path where : List.of(dir, Path.of(System.getProperty("java.io.tmpdir")),
                    Path.of(System.getProperty("user.dir")))) {
                Path report = where.resolve("hs_err_pid" + child + ".log");
                assertFalse(Files.exists(report), "the child wrote " + report);
            }
            assertEquals(before, ProcessHandle.current().children().count(), "children left");
        } finally {
            // A failed check leaves no child waiting on the FIFO behind (until
            // its end is collected, the id is still that child's).
            if (child > 0 && !collected) {
                ProcessHandle.of(child).ifPresent(ProcessHandle::destroyForcibly);
            }
            if (handle == 0 && child > 0) {
                handle = start.get(20, TimeUnit.SECONDS);
            }
            if (handle != 0) {
                UnixProcessGlue.done(handle);
            }
            starter.shutdownNow();
            Files.deleteIfExists(fifo);
            Files.deleteIfExists(dir);
        }
    }

    static {
        NativeLibraries.loadNativeProcess();
    }
}
