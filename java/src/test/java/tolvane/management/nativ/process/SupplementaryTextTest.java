package tolvane.management.nativ.process;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.OutOfMemoryException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.testing.ChildJvm;
import tolvane.testing.Privilege;

/**
 * Characters outside the Basic Multilingual Plane reach the system as UTF-8, byte for byte, and
 * come back from it whole; a string that has no UTF-8 form (an unpaired surrogate, a NUL) is
 * refused, never altered.
 */
class SupplementaryTextTest {
    private static final String EMOJI = "\uD83D\uDE00";
    private static final String CLEF = "\uD834\uDD1E";

    /**
     * The child JVM runs in a mount namespace of its own, where root is renamed in the user and
     * group databases, with {@code TEXT_😀=a𝄞b} in its environment. Every byte that is not
     * ASCII is written here by Java or by printf escapes, so nothing depends on this JVM's locale.
     */
    @ParameterizedTest
    @ValueSource(strings = {"C.UTF-8", "C"})
    void textOutsideTheBmpGoesToTheSystemAndComesBackWhole(String locale, @TempDir Path dir) throws Exception {
        Privilege.assumeRoot("bind-mounts a user and group database in a mount namespace of its own");
        Path passwd = dir.resolve("passwd");
        Path group = dir.resolve("group");
        Files.write(passwd, rename(Files.readAllLines(Path.of("/etc/passwd"), UTF_8), "root:",
                line -> "r" + EMOJI + "t:x:0:0:root:/h" + EMOJI + ":/bin/sh"));
        Files.write(group, rename(Files.readAllLines(Path.of("/etc/group"), UTF_8), "root:",
                line -> "g" + CLEF + line.substring("root".length())));
        String wrap = "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && "
                + "exec env \"$(printf 'TEXT_\\360\\237\\230\\200=a\\360\\235\\204\\236b')\" \"$@\"";
        List<String> prefix = List.of("/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", wrap,
                "wrap", passwd.toString(), group.toString());
        ChildJvm.Result r = ChildJvm.run(prefix, Map.of("LC_ALL", locale),
                List.of("-Dfile.encoding=UTF-8", "-Dsun.jnu.encoding=UTF-8"),
                "tolvane.testing.SupplementaryTextMain", dir.toString(), "identity");
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
        int checks = 0;
        for (String line : r.output().split("\n")) {
            if (line.startsWith("CHECK ")) {
                String[] f = line.split(" ");
                assertEquals(f[2], f[3], f[1] + " in locale " + locale + "\n" + r.output());
                checks++;
            }
        }
        // all of them in a UTF-8 locale; the C locale's JDK cannot compare System.getenv
        assertEquals(locale.equals("C") ? 14 : 15, checks, r.output());
    }

    private static List<String> rename(List<String> lines, String prefix, Function<String, String> change) {
        List<String> out = new ArrayList<>();
        for (String line : lines) {
            out.add(line.startsWith(prefix) ? change.apply(line) : line);
        }
        return out;
    }

    // --- refusals -------------------------------------------------------------

    static Stream<Arguments> unrepresentable() {
        return Stream.of(Arguments.of("lone high surrogate", "a\uD800"), Arguments.of("lone low surrogate",
                "\uDC00b"), Arguments.of("reversed pair", "\uDE00\uD83D"), Arguments.of("NUL", "a\u0000b"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unrepresentable")
    void publicApiRefusesTextWithoutAUtf8Form(String what, String text) {
        List<Runnable> uses = List.of(
                () -> ProcessRequest.of(text),
                () -> ProcessRequest.of("/bin/true").argument(text),
                () -> ProcessRequest.of("/bin/true").environment("V", text),
                () -> ProcessRequest.of("/bin/true").environment(text, "v"),
                () -> ProcessRequest.of("/bin/true").removeEnvironment(text),
                () -> ProcessRequest.of("/bin/true").user(text),
                () -> ProcessRequest.of("/bin/true").group(text),
                () -> CurrentProcess.getenv(text),
                () -> {
                    try {
                        CurrentProcess.setUser(text);
                    } catch (NativeProcessException e) {
                        throw new AssertionError(e);
                    }
                },
                () -> {
                    try {
                        CurrentProcess.setGroup(text);
                    } catch (NativeProcessException e) {
                        throw new AssertionError(e);
                    }
                });
        for (int i = 0; i < uses.size(); i++) {
            assertThrows(IllegalArgumentException.class, uses.get(i)::run, what + ", use " + i);
        }
    }

    /** One start per place a text can go: each is refused with the conversion's exception. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("unrepresentable")
    void createRefusesTextWithoutAUtf8Form(String what, String text) {
        List<Start> starts = List.of(
                t -> create("/bin/" + t, null, null, null, null, null),
                t -> create("/bin/true", new String[] {t}, null, null, null, null),
                t -> create("/bin/true", null, new String[] {"V=" + t}, null, null, null),
                t -> create("/bin/true", null, null, "/tmp/" + t, null, null),
                t -> create("/bin/true", null, null, null, new String[] {null, "/tmp/" + t}, null),
                t -> create("/bin/true", null, null, null, null, t));
        for (int i = 0; i < starts.size(); i++) {
            final int place = i;
            OutOfMemoryException e = assertThrows(OutOfMemoryException.class,
                    () -> starts.get(place).run(text), what + ", place " + i);
            assertTrue(e.getMessage().startsWith("Error creating new process. 084"), e.getMessage());
        }
        assertEquals(0, ProcessHandle.current().children().count(), "a child was left");
    }

    @Test
    void recreateRefusesAnIdWithoutAUtf8Form() {
        ProcessOpException e = assertThrows(ProcessOpException.class,
                () -> UnixProcessGlue.recreate(ProcessHandle.current().pid() + "\u0000"));
        assertTrue(e.getMessage().startsWith("Error recreating process object.  084"), e.getMessage());
    }

    @Test
    void aNameWithoutAUtf8FormIsNoVariable() {
        assertEquals("", EnvUtilGlue.native_getenv("PATH\u0000"));
        assertEquals("", EnvUtilGlue.native_getenv("PATH\uD800"));
    }

    /** The opaque text is held, never interpreted: it is taken as it comes. */
    @Test
    void opaqueTextIsTakenWhatever() throws NativeProcessException {
        long h = UnixProcessGlue.create("/bin/true", null, null, null, 20, null, 022, null, null, 0,
                "x\uD800\u0000", true, false);
        UnixProcessGlue.waitForTermination(h);
        assertEquals(0, UnixProcessGlue.getExitCode(h));
        UnixProcessGlue.done(h);
    }

    /** A start with one place filled from the text. */
    private interface Start {
        long run(String text) throws NativeProcessException;
    }

    private static long create(String executable, String[] argv, String[] envp, String dir, String[] std,
            String user) throws NativeProcessException {
        long h = UnixProcessGlue.create(executable, argv, envp, dir, 20, std, 022, null, user, 0, null,
                std == null, false);
        UnixProcessGlue.waitForTermination(h);
        UnixProcessGlue.done(h);
        return h;
    }
}
