package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.NullSource;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.exception.ProcessHasExitedException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.management.nativ.process.exception.ProcessStillActiveException;
import tolvane.management.nativ.process.exception.WaitForSelfTerminationException;
import tolvane.testing.ChildJvm;
import tolvane.testing.NonChildProcess;
import tolvane.testing.RecordingHandler;

/** recreate, createSelf and the lifecycle natives on processes this JVM did not start. */
class ProcessLifecycleTest {
    private static final String LOGGER = "tolvane.management.nativ.process";
    private static final String RECREATE = "Error recreating process object. ";

    private static boolean anyStartsWith(List<String> messages, String prefix) {
        return messages.stream().anyMatch(m -> m.startsWith(prefix));
    }

    @ParameterizedTest(name = "[{0}]")
    @NullSource
    @ValueSource(strings = {"0", "-1", "abc", "", "-2147483648"})
    void recreateRefusesTextsThatAreNoProcessId(String text) {
        try (RecordingHandler trace = new RecordingHandler(LOGGER)) {
            ProcessOpException e = assertThrows(ProcessOpException.class, () -> UnixProcessGlue.recreate(text));
            assertEquals(RECREATE, e.getMessage());
            // no probe, let alone a signal, for such a text
            assertFalse(anyStartsWith(trace.messages(), "In ping"), trace.messages().toString());
        }
    }

    @Test
    void recreateOfAnIdNoProcessHasReportsThatItHasExited() throws Exception {
        ProcessHasExitedException e = assertThrows(ProcessHasExitedException.class,
                () -> UnixProcessGlue.recreate(NonChildProcess.unusedPid()));
        assertEquals(RECREATE, e.getMessage());
        NonChildProcess p = NonChildProcess.start(30);
        p.end();
        assertThrows(ProcessHasExitedException.class, () -> UnixProcessGlue.recreate(p.pidText()));
    }

    @Test
    void adoptedProcessIsSupervisedUntilItEndsAndItsExitCodeStaysUnknown() throws Exception {
        try (NonChildProcess p = NonChildProcess.start(30); RecordingHandler trace = new RecordingHandler(LOGGER)) {
            long h = UnixProcessGlue.recreate(p.pidText());
            assertNotEquals(0, h);
            try {
                assertTrue(trace.messages().contains("Successfully recreated process [" + p.pid() + "]"));
                assertEquals(p.pidText(), UnixProcessGlue.id(h));
                assertEquals(1, UnixProcessGlue.ping(h));
                ProcessStillActiveException still =
                        assertThrows(ProcessStillActiveException.class, () -> UnixProcessGlue.getExitCode(h));
                assertEquals("Error getting exitcode. ", still.getMessage());

                UnixProcessGlue.kill(h);
                UnixProcessGlue.waitForTermination(h);  // not our child: polls until it is gone
                assertTrue(p.hasEnded());
                assertEquals(0, UnixProcessGlue.ping(h));
                assertEquals(0, UnixProcessGlue.getExitCode(h), "the exit code of a non-child is never learned");

                // Once ended, ping, stop and the waits no longer look at the process.
                trace.clear();
                assertEquals(0, UnixProcessGlue.ping(h));
                UnixProcessGlue.stop(h);
                UnixProcessGlue.waitForTermination(h);
                UnixProcessGlue.waitForTerminationWithTimeout(h, 5);
                List<String> lines = trace.messages();
                assertFalse(anyStartsWith(lines, "In ping"), lines.toString());
                assertFalse(anyStartsWith(lines, "Signaling"), lines.toString());
                assertTrue(lines.contains("Trying to stop process (PID): [" + p.pid() + "].  Process state is: [0]"),
                        lines.toString());
                // kill still signals: the id is no longer in use, which counts as success
                UnixProcessGlue.kill(h);
                assertTrue(trace.messages().contains("Signaling process: [" + p.pid() + "] with SIGKILL"));
            } finally {
                UnixProcessGlue.done(h);
            }
        }
    }

    @Test
    void currentProcessCanBeProbedButNeverWaitedOn() throws Exception {
        long self = UnixProcessGlue.createSelf();
        try {
            assertEquals(Long.toString(ProcessHandle.current().pid()), UnixProcessGlue.id(self));
            assertEquals(1, UnixProcessGlue.ping(self));
            WaitForSelfTerminationException blocking = assertThrows(WaitForSelfTerminationException.class,
                    () -> UnixProcessGlue.waitForTermination(self));
            assertEquals("Attempt to wait for self to terminate", blocking.getMessage());
            WaitForSelfTerminationException timed = assertThrows(WaitForSelfTerminationException.class,
                    () -> UnixProcessGlue.waitForTerminationWithTimeout(self, 1));
            assertEquals("Attempt to wait for self to terminate. ", timed.getMessage());
            assertThrows(ProcessStillActiveException.class, () -> UnixProcessGlue.getExitCode(self));
        } finally {
            UnixProcessGlue.done(self);
        }
        // recreate with the own id gives a record that cannot be waited on either
        long again = UnixProcessGlue.recreate(Long.toString(ProcessHandle.current().pid()));
        try {
            assertThrows(WaitForSelfTerminationException.class, () -> UnixProcessGlue.waitForTermination(again));
        } finally {
            UnixProcessGlue.done(again);
        }
    }

    @ParameterizedTest(name = "timeout {0}")
    @ValueSource(ints = {0, -5, Integer.MIN_VALUE})
    void timeoutsThatAllowNoLookGiveStillActiveAtOnce(int timeout) throws Exception {
        try (NonChildProcess p = NonChildProcess.start(30); RecordingHandler trace = new RecordingHandler(LOGGER)) {
            long h = UnixProcessGlue.recreate(p.pidText());
            try {
                trace.clear();
                ProcessStillActiveException e = assertThrows(ProcessStillActiveException.class,
                        () -> UnixProcessGlue.waitForTerminationWithTimeout(h, timeout));
                assertEquals("Error waiting for process to terminate. ", e.getMessage());
                assertFalse(anyStartsWith(trace.messages(), "In ping"), trace.messages().toString());
            } finally {
                UnixProcessGlue.done(h);
            }
        }
    }

    static Stream<Arguments> callsOnHandleZero() {
        return Stream.of(
                arguments("id", (Executable) () -> UnixProcessGlue.id(0), "Error getting process id. "),
                arguments("waitForTermination", (Executable) () -> UnixProcessGlue.waitForTermination(0),
                        "Error waiting for process to terminate. "),
                arguments("waitForTerminationWithTimeout",
                        (Executable) () -> UnixProcessGlue.waitForTerminationWithTimeout(0, 1),
                        "Error waiting for process to terminate. "),
                arguments("ping", (Executable) () -> UnixProcessGlue.ping(0), "Error pinging process. "),
                arguments("stop", (Executable) () -> UnixProcessGlue.stop(0), "Error stopping process. "),
                arguments("kill", (Executable) () -> UnixProcessGlue.kill(0), "Error terminating process. "),
                arguments("getExitCode", (Executable) () -> UnixProcessGlue.getExitCode(0), "Error getting exitcode. "),
                arguments("pokeVMThreadDump", (Executable) () -> UnixProcessGlue.pokeVMThreadDump(0),
                        "Error causing JVM dump. "));
    }

    // A handle of 0 names no record: the call fails instead of taking the JVM down.
    @ParameterizedTest(name = "{0}")
    @MethodSource("callsOnHandleZero")
    void handleZeroThrowsInsteadOfCrashing(String method, Executable call, String message) {
        ProcessOpException e = assertThrows(ProcessOpException.class, call);
        assertEquals(message + " 022: Invalid argument", e.getMessage());
    }

    @Test
    void doneWithHandleZeroDoesNothing() {
        assertDoesNotThrow(() -> UnixProcessGlue.done(0));
    }

    // Entry and exit lines appear only with __JNI_PROCESS_ENTRYEXIT, read when
    // the library loads: a child JVM has it set.
    @Test
    void everyNativeBracketsItselfWithItsTraceName() throws Exception {
        ChildJvm.Result r = ChildJvm.run(Map.of("__JNI_PROCESS_ENTRYEXIT", "1"), List.of(),
                "tolvane.testing.LifecycleTraceMain");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        for (String name : List.of("UnixProcessGlue_recreate()", "UnixProcessGlue_createSelf()", "UnixProcessGlue_id()",
                "UnixProcessGlue_ping()", "UnixProcessGlue_stop()", "UnixProcessGlue_kill()",
                "UnixProcessGlue_getExitCode()", "UnixProcessGlue_waitForTermination()",
                "UnixProcessGlue_pokeVMThreadDump()", "UnixProcessGlue_done()", "unix_AdoptProcess()",
                "unix_PingProcess()", "unix_KillProcess()", "unix_WaitForTermination()",
                "unix_WaitForTerminationWithTimeout()", "unix_GetProcessExitCode()", "unix_doneWithProcess()")) {
            assertTrue(r.output().contains("RECORD:> entering: [" + name + "]\n"), name + "\n" + r.output());
            assertTrue(r.output().contains("RECORD:< exiting: [" + name + "]\n"), name + "\n" + r.output());
        }
        assertTrue(r.output().contains("RECORD:In AdoptProcess, calling existance check on Process (PID): ["),
                r.output());
        assertTrue(r.output().contains("RECORD:Deallocating data at: [0x"), r.output());
        assertTrue(r.output().contains("RECORD:Destroying mutex for process (PID): ["), r.output());
    }

}
