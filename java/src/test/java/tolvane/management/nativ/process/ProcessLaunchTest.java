package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.testing.ChildJvm;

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

    static {
        NativeLibraries.loadNativeProcess();
    }
}
