package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.testing.Descriptors;
import tolvane.testing.FaultHooks;

/**
 * A start with three pipes whose every step that can fail fails (the JVM runs with the fault
 * shim preloaded): each of the three pipes, the exec-outcome pipe, the making of the child.
 * Each leaves the JVM's descriptor table as it was, and no child.
 */
class PipesFaultTest {
    private static final int EAGAIN = 11;

    @BeforeEach
    void shimIsThere() {
        assertTrue(FaultHooks.available(), "the fault shim must be preloaded");
        FaultHooks.reset();
    }

    @AfterEach
    void nothingLeft() {
        FaultHooks.reset();
        assertEquals(0, ProcessHandle.current().children().count(), "a child was left behind");
    }


    /** {@code function} fails at its {@code nth} call from {@code library} during the start. */
    @ParameterizedTest(name = "{0} #{1}")
    @CsvSource({
        // The three pipes: the second and the third fail after the first ones were made.
        "pipe2, 2, 0, 24, OutOfFileHandlesException",
        "pipe2, 3, 0, 23, OutOfFileHandlesException",
        "pipe2, 1, 0, 12, ProcessOpException",
        // The exec-outcome pipe, after all three pipes exist.
        "pipe2, 4, 0, 24, ProcessOpException",
        // The child cannot be made (clone by default, fork with __JNI_PROCESS_LAUNCH=fork).
        "clone, 1, 0, 11, OutOfMemoryException",
    })
    void failedStepClosesEveryPipe(String function, int nth, int library, int error, String exception)
            throws Exception {
        ProcessRequest r = ProcessRequest.of("/bin/cat").standardInput(Redirect.PIPE)
                .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE);
        // One start first, so that everything the JDK opens once (the selector provider's
        // descriptors, the class library's own files) is open before the count.
        try (NativeProcess warm = r.start()) {
            warm.communicate(null);
        }
        Map<Integer, String> before = Descriptors.own();
        if (function.equals("clone")) {
            // Whichever way this run makes its child.
            FaultHooks.arm("clone", 1, 1, EAGAIN);
            FaultHooks.arm("fork", 1, 1, EAGAIN);
        } else {
            FaultHooks.arm(function, library, nth, 1, error, FaultHooks.PARENT, -1, 0);
        }
        NativeProcessException e = assertThrows(NativeProcessException.class, r::start);
        long injected = FaultHooks.injected(function) + (function.equals("clone") ? FaultHooks.injected("fork") : 0);
        FaultHooks.reset();
        assertEquals(1, injected, "the fault was not met");
        assertEquals(exception, e.getClass().getSimpleName(), e.getMessage());
        assertEquals(List.of(), Descriptors.pipesOpenedSince(before), e.getMessage());
    }
}
