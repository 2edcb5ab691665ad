package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.OutOfMemoryException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.testing.FaultHooks;

/**
 * create, recreate and createSelf when memory or a fork is refused (the JVM runs with the fault
 * shim preloaded): the exception, no handle, no child, and no heap block of the library left.
 */
class CreateFaultTest {
    private static final int ENOMEM = 12;
    private static final int EAGAIN = 11;

    @BeforeEach
    void shimIsThere() {
        assertTrue(FaultHooks.available(), "the fault shim must be preloaded");
        FaultHooks.reset();
        FaultHooks.trackHeap();
    }

    @AfterEach
    void nothingLeft() {
        FaultHooks.reset();
        assertEquals(0, FaultHooks.liveBlocks(), "heap blocks of libnativeprocess left allocated");
        assertEquals(0, ProcessHandle.current().children().count(), "a child was left behind");
    }

    private static long start(String[] argv) throws NativeProcessException {
        return UnixProcessGlue.create("/bin/true", argv, null, null, 20, null, 022, null, null, 0, null, true,
                false);
    }

    @Test
    void recordThatCannotBeAllocatedThrowsOutOfMemoryWithoutANumber() {
        FaultHooks.arm("calloc", 1, 1, ENOMEM);
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class, () -> start(null));
        assertEquals("Error creating new process.", e.getMessage());
        assertEquals(1, FaultHooks.injected("calloc"));
    }

    /** With arguments, the record is the second block: the converted array is released with the failure. */
    @Test
    void recordThatCannotBeAllocatedReleasesTheConvertedArrays() {
        FaultHooks.arm("calloc", 2, 1, ENOMEM);
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class, () -> start(new String[] {"x", "y"}));
        assertEquals("Error creating new process.", e.getMessage());
    }

    @Test
    void argumentArrayThatCannotBeAllocatedStartsNothing() {
        FaultHooks.arm("calloc", 1, 1, ENOMEM);
        FaultHooks.arm("fork", 0, 0, 0);  // counts only
        assertThrows(OutOfMemoryException.class, () -> start(new String[] {"x"}));
        assertEquals(0, FaultHooks.calls("fork"));
    }

    /**
     * An argument the conversion could not build fails the start: the program must not run with
     * its argument list cut short at that entry.
     */
    @ParameterizedTest
    @ValueSource(ints = {1, 2, 3, 4})
    void argumentThatCannotBeConvertedStartsNothing(int nth) {
        FaultHooks.arm("malloc", nth, 1, ENOMEM);
        FaultHooks.arm("fork", 0, 0, 0);  // counts only
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class,
                () -> start(new String[] {"first", "second"}));
        assertEquals("Error creating new process.", e.getMessage());
        assertEquals(1, FaultHooks.injected("malloc"));
        assertEquals(0, FaultHooks.calls("fork"));
    }

    /** The heap copies of executable, directory, group, user and opaque text, each failing in turn. */
    @ParameterizedTest
    @ValueSource(ints = {1, 2, 3, 4, 5})
    void textCopyThatCannotBeAllocatedStartsNothing(int nth) {
        FaultHooks.arm("strdup", nth, 1, ENOMEM);
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class,
                () -> UnixProcessGlue.create("/bin/true", null, null, "/", 20, null, 022, "root", "root", 0,
                        "opaque", true, false));
        assertEquals("Error creating new process.", e.getMessage());
        assertEquals(1, FaultHooks.injected("strdup"));
    }

    @Test
    void forkRefusedThrowsOutOfMemoryWithItsErrno() {
        FaultHooks.arm("fork", 1, 1, EAGAIN);
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class, () -> start(null));
        assertEquals("Error creating new process. 011: Resource temporarily unavailable", e.getMessage());
    }

    /** Every allocation of one create fails in turn until none is left to fail. */
    @Test
    void everyAllocationOfCreateFailsCleanlyOrSucceeds() throws Exception {
        int failures = 0;
        for (int nth = 1; nth < 100; nth++) {
            FaultHooks.reset();
            FaultHooks.trackHeap();
            FaultHooks.arm("malloc", nth, 1, ENOMEM);
            long handle = 0;
            try {
                handle = UnixProcessGlue.create("/bin/sh", new String[] {"-c", "exit 3"}, new String[] {"A=1"}, "/",
                        20, new String[] {null, null}, 022, null, null, 0, "text", false, false);
            } catch (OutOfMemoryException | ProcessOpException e) {
                assertTrue(e.getMessage().startsWith("Error creating new process."), e.getMessage());
            }
            long injected = FaultHooks.injected("malloc");
            FaultHooks.reset();
            if (handle != 0) {
                UnixProcessGlue.waitForTermination(handle);
                assertEquals(3, UnixProcessGlue.getExitCode(handle));
                UnixProcessGlue.done(handle);
            }
            assertEquals(0, FaultHooks.liveBlocks(), "allocation " + nth);
            assertEquals(0, ProcessHandle.current().children().count(), "allocation " + nth);
            if (injected == 0) {
                assertTrue(failures >= 3, "only " + failures + " allocations were failed");
                return;
            }
            failures++;
        }
        fail("create never ran without meeting a failed allocation");
    }

    @Test
    void recreateWithoutMemoryThrowsOutOfMemoryWithItsErrno() {
        FaultHooks.arm("calloc", 1, 1, ENOMEM);
        OutOfMemoryException e = assertThrows(OutOfMemoryException.class,
                () -> UnixProcessGlue.recreate(Long.toString(ProcessHandle.current().pid())));
        assertEquals("Error recreating process object.  012: Cannot allocate memory", e.getMessage());
    }

    @Test
    void createSelfWithoutMemoryThrowsProcessOp() {
        FaultHooks.arm("calloc", 1, 1, ENOMEM);
        ProcessOpException e = assertThrows(ProcessOpException.class, UnixProcessGlue::createSelf);
        assertEquals("Error in createSelf. ", e.getMessage());
    }
}
