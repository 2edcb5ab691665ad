package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.management.nativ.process.exception.AccessDeniedException;
import tolvane.management.nativ.process.exception.CreateProcessTimeoutException;
import tolvane.management.nativ.process.exception.InvalidDirectoryException;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.InvalidFileException;
import tolvane.management.nativ.process.exception.InvalidGroupException;
import tolvane.management.nativ.process.exception.InvalidPriorityException;
import tolvane.management.nativ.process.exception.InvalidProcessGroupException;
import tolvane.management.nativ.process.exception.InvalidUsernameException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.NotSupportedException;
import tolvane.management.nativ.process.exception.OutOfFileHandlesException;
import tolvane.management.nativ.process.exception.OutOfMemoryException;
import tolvane.management.nativ.process.exception.ProcessHasExitedException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.management.nativ.process.exception.ProcessStillActiveException;
import tolvane.management.nativ.process.exception.StartFailedException;
import tolvane.management.nativ.process.exception.WaitForSelfTerminationException;
import tolvane.testing.ChildJvm;
import tolvane.testing.ExceptionHooks;

/** ThrowException: the class each status code selects and the composed message. */
class ExceptionMappingTest {
    static Stream<Arguments> classTable() {
        return Stream.of(
                arguments(1, InvalidPriorityException.class),
                arguments(2, InvalidGroupException.class),
                arguments(3, InvalidUsernameException.class),
                arguments(4, InvalidDirectoryException.class),
                arguments(5, InvalidProcessGroupException.class),
                arguments(6, InvalidFileException.class),
                arguments(7, ProcessHasExitedException.class),
                arguments(8, ProcessStillActiveException.class),
                arguments(9, WaitForSelfTerminationException.class),
                arguments(10, ProcessOpException.class),
                arguments(11, InvalidExecutableException.class),
                arguments(12, OutOfFileHandlesException.class),
                arguments(13, OutOfMemoryException.class),
                arguments(14, AccessDeniedException.class),
                arguments(15, NotSupportedException.class),
                arguments(16, CreateProcessTimeoutException.class),
                // codes without a class of their own
                arguments(0, ProcessOpException.class),
                arguments(-1, ProcessOpException.class),
                arguments(17, ProcessOpException.class),
                arguments(42, ProcessOpException.class),
                arguments(Integer.MIN_VALUE, ProcessOpException.class));
    }

    @ParameterizedTest(name = "code {0}")
    @MethodSource("classTable")
    void statusCodeSelectsTheExceptionClass(int code, Class<?> expected) {
        Exception e = assertThrows(Exception.class, () -> ExceptionHooks.throwException(code, "Op failed. ", 0));
        assertEquals(expected, e.getClass());
        assertInstanceOf(NativeProcessException.class, e);
        assertInstanceOf(java.io.IOException.class, e);
        assertEquals("Op failed. ", e.getMessage());
        // The class tells the status: a code without a class of its own is ProcessOpException's 10.
        StartFailedException s = assertInstanceOf(StartFailedException.class, e);
        assertEquals(code >= 1 && code <= 16 ? code : 10, s.status());
        assertEquals(0, s.errno());
    }

    static Stream<Arguments> compositions() {
        String a995 = "a".repeat(995);
        return Stream.of(
                // two blanks before the number: one of the message, one of the format
                arguments("Error stopping process. ", 1, "Error stopping process.  001: Operation not permitted"),
                arguments("Error pinging process. ", 2, "Error pinging process.  002: No such file or directory"),
                arguments("Error waiting for process to terminate. ", 0, "Error waiting for process to terminate. "),
                arguments("m", 110, "m 110: Connection timed out"),
                arguments("m", 1234, "m 1234: Unknown error 1234"),
                arguments("m", -5, "m -005: Unknown error -5"),
                arguments(null, 3, " 003: No such process"),
                arguments(null, 0, ""),
                // L_m + 4 = 1024: no room for the number, the message alone
                arguments("a".repeat(1020), 1, "a".repeat(1020)),
                // room for the number but not for the text: the short form
                arguments("a".repeat(1019), 1, "a".repeat(1019) + " 001"),
                arguments("a".repeat(1000), 1, "a".repeat(1000) + " 001"),
                // L_e + L_m + 5 = 1023: the full form, cut at 1023 characters
                arguments(a995, 1, (a995 + " 001: Operation not permitted").substring(0, 1023)),
                arguments("a".repeat(2000), 0, "a".repeat(1023)),
                arguments("a".repeat(2000), 1, "a".repeat(1023)));
    }

    @ParameterizedTest(name = "sysErr {1}, message length {index}")
    @MethodSource("compositions")
    void messageIsComposedFromTextNumberAndDescription(String message, int sysErr, String expected) {
        ProcessOpException e = assertThrows(ProcessOpException.class, () -> ExceptionHooks.throwException(10, message, sysErr));
        assertEquals(expected, e.getMessage());
        // errno() is the number the message shows; a message cut before it shows none.
        String number = sysErr < 0 ? String.format(" -%03d", -sysErr) : String.format(" %03d", sysErr);
        int shown = sysErr != 0 && expected.contains(number) ? sysErr : 0;
        assertEquals(shown, e.errno(), expected);
    }

    @Test
    void anExceptionAlreadyPendingIsTheOneThatArrives() {
        IllegalStateException e =
                assertThrows(IllegalStateException.class, () -> ExceptionHooks.throwOverPending(10));
        assertEquals("already pending", e.getMessage());
    }

    @Test
    void classTheHostCannotLoadFallsBackToJavaLangException() throws Exception {
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), "tolvane.testing.BareThrowerMain", "8",
                "Error getting exitcode. ", "1");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        assertTrue(r.output().contains(
                "THROWN:java.lang.Exception|Error getting exitcode.  001: Operation not permitted"), r.output());
    }
}
