package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.testing.FaultHooks;
import tolvane.testing.RecordingHandler;

/**
 * Marshalling and exception composition when allocations or the codepage
 * converter fail (the JVM runs with the fault shim preloaded, in the C locale).
 */
class MarshallingFaultTest {
    private static final int ENOMEM = 12;
    private static final int EMFILE = 24;
    private static final String[] WORDS = {"alpha", "beta", "gamma"};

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
    }

    /**
     * Each element costs three allocations (its UTF-8 form, the scratch space of its conversion,
     * then its own copy): failing any of them nulls that entry only.
     */
    @ParameterizedTest
    @ValueSource(ints = {1, 2, 3, 4, 5, 6, 7, 8, 9})
    void failedElementAllocationNullsOnlyThatEntry(int nth) {
        FaultHooks.arm("malloc", nth, 1, ENOMEM);
        String[] got = FaultHooks.strArray(WORDS);
        assertEquals(1, FaultHooks.injected("malloc"));
        String[] expected = WORDS.clone();
        expected[(nth - 1) / 3] = null;
        assertArrayEquals(expected, got);
    }

    @Test
    void everyElementAllocationFailingGivesAllNullEntries() {
        FaultHooks.arm("malloc", 1, -1, ENOMEM);
        assertArrayEquals(new String[3], FaultHooks.strArray(WORDS));
        assertEquals(3, FaultHooks.injected("malloc"));
    }

    @Test
    void failedPointerBlockGivesNoArray() {
        FaultHooks.arm("calloc", 1, 1, ENOMEM);
        assertNull(FaultHooks.strArray(WORDS));
        FaultHooks.reset();
        FaultHooks.arm("calloc", 1, 1, ENOMEM);
        assertNull(FaultHooks.byteArrArray(new byte[][] {{'a'}}));
    }

    @ParameterizedTest
    @ValueSource(ints = {1, 2})
    void failedByteElementAllocationNullsThatEntry(int nth) {
        FaultHooks.arm("malloc", nth, 1, ENOMEM);
        String[] got = FaultHooks.byteArrArray(new byte[][] {{'a', 'b'}, {'c'}});
        String[] expected = {"ab", "c"};
        expected[nth - 1] = null;
        assertArrayEquals(expected, got);
    }

    /** The JVM cannot supply an element's text (its copy fails): that entry is null, the rest is intact. */
    @Test
    void elementTextTheJvmCannotSupplyGivesANullEntry() {
        String[] got = FaultHooks.strArrayJvmMallocFailing(new String[] {"one", "two"}, 1);
        assertArrayEquals(new String[] {null, "two"}, got);
    }

    @Test
    void byteArrayTextWithoutScratchSpaceIsEmptyAndTerminated() {
        FaultHooks.arm("malloc", 1, 1, ENOMEM);
        byte[] got = FaultHooks.nativeString(null, new byte[] {'a', 'b', 'c'}, 16);
        assertEquals(1, FaultHooks.injected("malloc"));
        assertArrayEquals(new byte[0], got);
    }

    @Test
    void converterThatCannotBeOpenedFallsBackToUtf8WithTheTraceLine() {
        assertNotEquals("UTF-8", FaultHooks.codeset(), "the conversion path needs a non-UTF-8 locale");
        try (RecordingHandler h = new RecordingHandler("tolvane.management.nativ.process")) {
            FaultHooks.arm("iconv_open", 1, 1, EMFILE);
            byte[] got = FaultHooks.nativeString("plain text", null, 64);
            assertEquals(1, FaultHooks.injected("iconv_open"));
            assertEquals("plain text", new String(got, StandardCharsets.ISO_8859_1));
            assertEquals(List.of("Failed to convert Java String to native codepage.  Will attempt to just use UTF-8 form: "
                    + "[plain text]"), h.messages());
        }
    }

    /** The system's error text cannot be converted to UTF-8: the native text is used, the message is whole. */
    @Test
    void exceptionTextWithoutConverterUsesTheNativeText() {
        assertNotEquals("UTF-8", FaultHooks.codeset(), "the conversion path needs a non-UTF-8 locale");
        Exception normal = assertThrows(ProcessOpException.class,
                () -> FaultHooks.throwException(10, "Error stopping process. ", 1));
        FaultHooks.arm("iconv_open", 1, 1, ENOMEM);
        Exception faulted = assertThrows(ProcessOpException.class,
                () -> FaultHooks.throwException(10, "Error stopping process. ", 1));
        assertEquals(1, FaultHooks.injected("iconv_open"));
        assertEquals("Error stopping process.  001: Operation not permitted", faulted.getMessage());
        assertEquals(normal.getMessage(), faulted.getMessage());
    }
}
