package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import org.junit.jupiter.api.Test;
import tolvane.testing.ChildJvm;
import tolvane.testing.IsolatedJvm;

/** The process environment through EnvUtilGlue, in this JVM and in child JVMs started with a known one. */
class EnvUtilGlueTest {
    private static final String CHILD = "tolvane.testing.EnvChildMain";

    @Test
    void getenvGivesTheValueAndTheEmptyStringForNoValue() {
        Map.Entry<String, String> some = System.getenv().entrySet().iterator().next();
        assertEquals(some.getValue(), EnvUtilGlue.native_getenv(some.getKey()));
        assertEquals("", EnvUtilGlue.native_getenv(null));
        assertEquals("", EnvUtilGlue.native_getenv("TOLVANE_NEVER_SET_ANYWHERE"));
    }

    @Test
    void entireEnvironmentHoldsWhatTheJvmSees() {
        String[] entries = EnvUtilGlue.native_getentireenv();
        assertNotNull(entries);
        Map<String, String> seen = new TreeMap<>();
        for (String e : entries) {
            int eq = e.indexOf('=');
            seen.put(e.substring(0, eq), e.substring(eq + 1));
        }
        assertEquals(new TreeMap<>(System.getenv()), seen);
    }

    @Test
    void unsetAndEmptyVariablesBothGiveTheEmptyString() throws Exception {
        ChildJvm.Result r = new IsolatedJvm().env("TOLVANE_EMPTY", "").env("TOLVANE_SET", "a=b=c")
                .run(CHILD, "getenv=TOLVANE_EMPTY", "getenv=TOLVANE_UNSET", "getenv", "getenv=TOLVANE_SET");
        assertEquals(List.of("getenv TOLVANE_EMPTY = []", "getenv TOLVANE_UNSET = []", "getenv null = []",
                "getenv TOLVANE_SET = [a=b=c]"), lines(r));
    }

    @Test
    void entireEnvironmentIsEveryEntryInTheOrderTheProcessWasStartedWith() throws Exception {
        IsolatedJvm child = new IsolatedJvm().clearEnvironment();
        List<String> given = new ArrayList<>();
        for (int i = 0; i < 12; i++) {
            child.env("TOLVANE_VAR_" + i, "value " + i);
            given.add("TOLVANE_VAR_" + i + "=value " + i);
        }
        List<String> out = lines(child.run(CHILD, "entire"));
        assertEquals("entire 12 of 12", out.get(0));
        List<String> entries = out.subList(1, out.size());
        // No mismatch lines: entry by entry the same as /proc/self/environ, the last one included.
        assertEquals(12, entries.size(), out.toString());
        List<String> sorted = new ArrayList<>(entries);
        sorted.sort(null);
        List<String> expected = new ArrayList<>();
        for (String g : given) {
            expected.add("entry [" + g + "]");
        }
        expected.sort(null);
        assertEquals(expected, sorted);
    }

    @Test
    void singleEntryEnvironmentGivesThatEntry() throws Exception {
        List<String> out = lines(new IsolatedJvm().clearEnvironment().env("ONLY", "one").run(CHILD, "entire"));
        assertEquals(List.of("entire 1 of 1", "entry [ONLY=one]"), out);
    }

    @Test
    void emptyEnvironmentGivesNull() throws Exception {
        assertEquals(List.of("entire null of 0"), lines(new IsolatedJvm().clearEnvironment().run(CHILD, "entire")));
    }

    @Test
    void thousandsOfEntriesKeepLocalReferencesBounded() throws Exception {
        // -Xcheck:jni reports a native call that holds more local references than its capacity.
        IsolatedJvm child = new IsolatedJvm();
        for (int i = 0; i < 3000; i++) {
            child.env("TOLVANE_MANY_" + i, Integer.toString(i));
        }
        ChildJvm.Result r = child.run(CHILD, "entire");
        List<String> out = lines(r);
        assertTrue(out.get(0).matches("entire (\\d+) of \\1"), out.get(0));
        assertTrue(Integer.parseInt(out.get(0).split(" ")[1]) > 3000, out.get(0));
        assertTrue(out.stream().noneMatch(l -> l.startsWith("mismatch")), r.output());
    }

    @Test
    void longValueIsCutOnlyWhereTheCodesetNeedsNoConversion() throws Exception {
        String value = "v".repeat(9000);
        // UTF-8 locale: the text is copied into the 8192-byte buffer and cut there.
        ChildJvm.Result utf8 = new IsolatedJvm().env("LC_ALL", "C.UTF-8").env("TOLVANE_LONG", value)
                .run(CHILD, "length=TOLVANE_LONG");
        assertEquals(List.of("length TOLVANE_LONG = 8191"), lines(utf8));
        // A codeset that is converted: the converter runs out of room, so the whole value is used unconverted.
        ChildJvm.Result ascii = new IsolatedJvm().env("LC_ALL", "C").env("TOLVANE_LONG", value)
                .run(CHILD, "length=TOLVANE_LONG");
        assertEquals(List.of("length TOLVANE_LONG = 9000"), lines(ascii));
    }

    @Test
    void nameTheCodepageCannotHoldIsLookedUpInItsUtf8Form() throws Exception {
        // The variable's name holds U+00E9 in UTF-8; the child's codeset is ASCII.
        ChildJvm.Result r = new IsolatedJvm().env("LC_ALL", "C")
                .wrapper("/bin/sh", "-c", "exec /usr/bin/env \"$(printf 'TOLVANE_\\303\\251=found')\" \"$@\"", "sh")
                .run(CHILD, "getenv=TOLVANE_\\u00e9", "entire");
        List<String> out = lines(r);
        assertEquals("getenv TOLVANE_\\u00e9 = [found]", out.get(0));
        assertTrue(out.contains("entry [TOLVANE_\\u00e9=found]"), out.toString());
        assertTrue(out.stream().noneMatch(l -> l.startsWith("mismatch")), r.output());
        assertTrue(r.output().contains("trace: Failed to convert Java String to native codepage.  Will attempt to "
                + "just use UTF-8 form: [TOLVANE_\\u00e9]"), r.output());
    }

    private static List<String> lines(ChildJvm.Result r) {
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings() || r.output().contains("JNI local refs"), r.output());
        List<String> out = new ArrayList<>();
        for (String line : r.output().split("\n")) {
            if (!line.isEmpty() && !line.startsWith("trace: ")) {
                out.add(line);
            }
        }
        assertFalse(out.stream().anyMatch(l -> l.startsWith("mismatch")), String.join("\n", out));
        return out;
    }
}
