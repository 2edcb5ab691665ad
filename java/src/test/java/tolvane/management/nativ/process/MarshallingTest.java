package tolvane.management.nativ.process;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import tolvane.testing.ChildJvm;
import tolvane.testing.MarshallingHooks;

/** Java strings and arrays into native text and string arrays. */
class MarshallingTest {
    private static String text(byte[] b) {
        return b == null ? null : new String(b, UTF_8);
    }

    private static String[] texts(byte[][] entries) {
        return Arrays.stream(entries).map(MarshallingTest::text).toArray(String[]::new);
    }

    @Test
    void emptyArrayHoldsOnlyItsTerminator() {
        assertEquals(0, MarshallingHooks.strings(new String[0]).length);
        assertEquals(0, MarshallingHooks.byteArrays(new byte[0][]).length);
    }

    @Test
    void nullElementGivesANullEntryAndTheOthersKeepTheirPositions() {
        assertArrayEquals(new String[] {"a", null, "c", "", "\u00e9\u4e2d"},
                texts(MarshallingHooks.strings(new String[] {"a", null, "c", "", "\u00e9\u4e2d"})));
    }

    @Test
    void byteArrayElementsEndAtTheirFirstZeroByte() {
        byte[][] in = {{'a', 'b', 0, 'c'}, null, {}, "xyz".getBytes(UTF_8)};
        assertArrayEquals(new String[] {"ab", null, "", "xyz"}, texts(MarshallingHooks.byteArrays(in)));
        assertEquals("ab", text(MarshallingHooks.byteArray(new byte[] {'a', 'b', 0, 'c'}, 16)));
        assertEquals("abc", text(MarshallingHooks.byteArray("abcdef".getBytes(UTF_8), 4)));
        assertEquals("abcdef", text(MarshallingHooks.byteArray("abcdef".getBytes(UTF_8), 7)));
    }

    // Every element makes local references; without deleting them as it goes,
    // a large array overruns the JVM's capacity and -Xcheck:jni warns (which
    // fails this test run).
    @Test
    void thousandsOfElementsConvertWithinTheLocalReferenceCapacity() {
        String[] many = new String[20_000];
        byte[][] manyBytes = new byte[20_000][];
        for (int i = 0; i < many.length; i++) {
            many[i] = "entry-" + i;
            manyBytes[i] = many[i].getBytes(UTF_8);
        }
        String[] out = texts(MarshallingHooks.strings(many));
        assertEquals(many.length, out.length);
        assertEquals("entry-19999", out[19_999]);
        assertArrayEquals(many, texts(MarshallingHooks.byteArrays(manyBytes)));
    }

    // The strings after a null entry must be released too. 300 rounds with a
    // 64 KiB string behind the null would leak about 19 MiB.
    @Test
    void releaseFreesEveryStringAlsoAfterANullEntry() {
        String big = "x".repeat(64 * 1024);
        long growth = MarshallingHooks.heapGrowth(new String[] {"a", null, big, null, big}, 300);
        assertTrue(growth < 4L * 1024 * 1024, "C heap grew by " + growth + " bytes");
    }

    @Test
    void textIsCutToTheDestination() {
        assertEquals("abc", text(MarshallingHooks.string("abcdef", 4)));
        assertEquals("abcdef", text(MarshallingHooks.string("abcdef", 7)));
        assertEquals("", text(MarshallingHooks.string("abcdef", 1)));
        // the size of the text buffers of create
        assertEquals("y".repeat(12_287), text(MarshallingHooks.string("y".repeat(20_000), 12_288)));
    }

    // In the C locale "é" has no native form: the entry keeps its UTF-8 bytes
    // and the trace says so.
    @Test
    void textTheCodepageCannotHoldStaysInItsUtf8Form() throws Exception {
        ChildJvm.Result r = ChildJvm.run(Map.of("LC_ALL", "C", "LANG", "C"), List.of(),
                "tolvane.testing.MarshallingChildMain");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        HexFormat hex = HexFormat.of();
        assertTrue(r.output().contains("ENTRY:" + hex.formatHex("plain".getBytes(UTF_8)) + "\n"), r.output());
        assertTrue(r.output().contains("ENTRY:" + hex.formatHex("caf\u00e9".getBytes(UTF_8)) + "\n"), r.output());
        // cut on the fallback path: size - 1 bytes survive, even inside a character
        assertTrue(r.output().contains("ENTRY:636166c3\n"), r.output());
        assertTrue(r.output().contains(
                "RECORD:Failed to convert Java String to native codepage.  Will attempt to just use UTF-8 form: [caf?]"),
                r.output());
        assertFalse(r.output().contains("UTF-8 form: [plain]"), r.output());
    }

    // The UTF-8 of a character outside the Basic Multilingual Plane, not the
    // two 3-byte sequences of its surrogates that modified UTF-8 has (this
    // JVM's codepage is UTF-8 or cannot hold them: either way the bytes are UTF-8).
    @Test
    void charactersOutsideTheBmpBecomeTheirUtf8() {
        HexFormat hex = HexFormat.of();
        byte[][] entries = MarshallingHooks.strings(new String[] {"\uD83D\uDE00", "a\uD834\uDD1Eb"});
        assertEquals("f09f9880", hex.formatHex(entries[0]));
        assertEquals("61f09d849e62", hex.formatHex(entries[1]));
        assertEquals("f09f9880", hex.formatHex(MarshallingHooks.string("\uD83D\uDE00", 16)));
    }

    // Neither an unpaired surrogate nor a NUL has a place in native text: the
    // entry is null (and a single text empty) rather than something else.
    @Test
    void textWithoutAUtf8FormGivesNoEntry() {
        String[] odd = {"a\uD800", "\uDFFFb", "\uDE00\uD83D", "a\u0000b", "ok"};
        assertArrayEquals(new String[] {null, null, null, null, "ok"}, texts(MarshallingHooks.strings(odd)));
        for (String text : odd) {
            if (!text.equals("ok")) assertEquals("", text(MarshallingHooks.string(text, 16)), text);
        }
    }

    @Test
    void nullEntryIsNotTheEndOfTheReturnedArray() {
        byte[][] out = MarshallingHooks.strings(new String[] {null, "b"});
        assertNull(out[0]);
        assertEquals("b", text(out[1]));
    }
}
