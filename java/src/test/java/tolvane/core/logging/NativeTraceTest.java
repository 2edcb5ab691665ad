package tolvane.core.logging;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.testing.ChildJvm;
import tolvane.testing.NativeHooks;
import tolvane.testing.RecordingHandler;

/** The native trace as a Java program sees it: records in java.util.logging. */
class NativeTraceTest {
    private static final String LOGGER = "tolvane.management.nativ.process";

    @Test
    void lineBecomesFinerRecordOfTheLibraryLogger() {
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            NativeHooks.log("hello from native\n");
            List<LogRecord> records = h.records();
            assertEquals(1, records.size());
            LogRecord r = records.get(0);
            assertEquals(LOGGER, r.getLoggerName());
            assertEquals(Level.FINER, r.getLevel());
            assertEquals(400, r.getLevel().intValue());
            assertEquals("debug", r.getSourceMethodName());
            assertEquals("hello from native", r.getMessage());
        }
    }

    @Test
    void traceIsOnInsideTheJvmAndEntryExitOffWithoutTheVariable() {
        assertTrue(NativeHooks.isDebugEnabled());
        assertFalse(NativeHooks.isEntryExitEnabled());
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            NativeHooks.logEntryExit("Quiet()");
            assertEquals(List.of(), h.messages());
        }
    }

    @Test
    void entryAndExitLinesAppearWithTheVariableSet() throws Exception {
        ChildJvm.Result with = ChildJvm.run(Map.of("__JNI_PROCESS_ENTRYEXIT", ""), List.of(),
                "tolvane.testing.TraceChildMain");
        assertEquals(0, with.exitCode(), with.output());
        assertFalse(with.hasJniWarnings(), with.output());
        assertTrue(with.output().contains("RECORD:> entering: [TraceChildMain()]\n"), with.output());
        assertTrue(with.output().contains("RECORD:< exiting: [TraceChildMain()]\n"), with.output());
        assertTrue(with.output().contains("RECORD:plain line\n"), with.output());
    }

    @Test
    void missingLogHelperDropsRecordsAndLeavesNoErrorPending() throws Exception {
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), "tolvane.testing.NoLogHelperMain");
        assertEquals(0, r.exitCode(), r.output());
        assertTrue(r.output().contains("RETURNED"), r.output());
        assertFalse(r.output().contains("NoClassDefFoundError"), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
    }

    @Test
    void recordsWrittenWhileAnExceptionIsPendingAreDropped() {
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            assertThrows(IllegalStateException.class, () -> NativeHooks.logWhileExceptionPending("lost\n"));
            assertEquals(List.of(), h.messages());
        }
    }

    @Test
    void manyLinesInOneNativeCallKeepLocalReferencesBounded() {
        // -Xcheck:jni (the test runner fails on its warnings) reports a native
        // call that creates more local references than its capacity.
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            NativeHooks.logMany(2000);
            assertEquals(2000, h.records().size());
        }
    }

    @Test
    void threadUnknownToTheJvmWritesToStandardOutput(@TempDir Path dir) throws Exception {
        Path out = dir.resolve("stdout.txt");
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            NativeHooks.logFromUnattachedThread("from a native thread\n", out.toString());
            assertEquals(List.of(), h.messages());
        }
        String line = Files.readString(out);
        long pid = ProcessHandle.current().pid();
        assertTrue(line.matches("Time: \\[0x[0-9a-f]+\\], Process: \\[" + pid
                + "\\], Thread: \\[0x[0-9a-f]+\\]: from a native thread\n"), line);
    }

    /**
     * The level is asked once per native operation, at its first line: its lines are not even
     * formatted when the logger drops them, and a level set between two operations applies to
     * the next one.
     */
    @Test
    void anOperationFollowsTheLevelAtItsStart() throws Exception {
        Logger logger = Logger.getLogger(LOGGER);
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            startAndWaitRaw();
            List<String> kept = h.messages();
            assertTrue(kept.size() >= 6, kept.toString());
            h.clear();
            logger.setLevel(Level.FINE);
            startAndWaitRaw();
            assertEquals(List.of(), h.messages());
            logger.setLevel(Level.FINER);
            startAndWaitRaw();
            assertEquals(kept.size(), h.messages().size(), h.messages().toString());
        }
    }

    private static void startAndWaitRaw() throws Exception {
        long handle = UnixProcessGlue.create("/bin/true", new String[] {"/bin/true"}, null, null, 20, null, 022, null,
                null, 0, null, true, false);
        try {
            UnixProcessGlue.waitForTermination(handle);
        } finally {
            UnixProcessGlue.done(handle);
        }
    }

    @Test
    void jnilogRoutesByNumericLevelAndSurvivesNulls() {
        try (RecordingHandler h = new RecordingHandler("tolvane.test.direct")) {
            LogHelper.jnilog("tolvane.test.direct", 500, "label", "fine one");
            LogHelper.jnilog("tolvane.test.direct", 400, null, null);
            List<LogRecord> records = h.records();
            assertEquals(Level.FINE, records.get(0).getLevel());
            assertEquals("label", records.get(0).getSourceMethodName());
            assertEquals("", records.get(1).getMessage());
        }
    }
}
