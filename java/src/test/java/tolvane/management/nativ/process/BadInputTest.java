package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.management.nativ.process.exception.InvalidGroupException;
import tolvane.management.nativ.process.exception.InvalidUsernameException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.management.nativ.process.linuxutil.ThreadUtil;

/**
 * Every native with inputs it should never be given and inputs at its edges: null, empty, 1 MB,
 * strings that are not clean UTF-16 (lone surrogates), embedded NULs and format characters, and
 * the documented handle 0. Each call gives a typed exception or its documented result; the JVM
 * runs with -Xcheck:jni, so any JNI misuse on these paths fails the run.
 *
 * <p>Lifecycle natives are given handle 0 only where 0 has a defined result (done); elsewhere a
 * handle must name a live record, and the Java side guarantees it.
 */
class BadInputTest {
    private static final String MEGABYTE = "a".repeat(1 << 20);

    /** Texts no user, group or variable has as its name. */
    static Stream<Arguments> oddNames() {
        return Stream.of(
                Arguments.of("empty", ""),
                Arguments.of("1 MB", MEGABYTE),
                Arguments.of("lone high surrogate", "user\uD800"),
                Arguments.of("lone low surrogate", "\uDFFFgroup"),
                Arguments.of("reversed pair", "\uDC00\uD800"),
                Arguments.of("embedded NUL", "no\u0000body"),
                Arguments.of("format characters", "%s%n%x%p"),
                Arguments.of("outside Latin-1", "gr\u00fc\u00df\u20ac\uD83D\uDE00"),
                Arguments.of("1 MB of surrogate pairs", "\uD83D\uDE00".repeat(1 << 19)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("oddNames")
    void setUserWithAnUnknownNameThrowsInvalidUsername(String what, String name) {
        InvalidUsernameException e = assertThrows(InvalidUsernameException.class,
                () -> UnixProcessGlue.setCurrentProcessUser(name));
        assertTrue(e.getMessage().length() < 1024, what);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("oddNames")
    void setGroupWithAnUnknownNameThrowsInvalidGroup(String what, String name) {
        InvalidGroupException e = assertThrows(InvalidGroupException.class,
                () -> UnixProcessGlue.setCurrentProcessGroup(name));
        assertTrue(e.getMessage().length() < 1024, what);
    }

    @Test
    void settersWithNullThrowProcessOpWithTheirMessage() {
        ProcessOpException user = assertThrows(ProcessOpException.class,
                () -> UnixProcessGlue.setCurrentProcessUser(null));
        assertEquals("A NULL java string was passed in for user name.  This is invalid.", user.getMessage());
        ProcessOpException group = assertThrows(ProcessOpException.class,
                () -> UnixProcessGlue.setCurrentProcessGroup(null));
        assertEquals("A NULL java string was passed in for group name.  This is invalid.", group.getMessage());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("oddNames")
    void getenvOfAnUnsetOddNameIsEmpty(String what, String name) {
        assertEquals("", EnvUtilGlue.native_getenv(name), what);
    }

    @Test
    void getenvOfNullIsEmptyAndTheWholeEnvironmentIsThere() {
        assertEquals("", EnvUtilGlue.native_getenv(null));
        String[] all = EnvUtilGlue.native_getentireenv();
        assertNotEquals(null, all);
        for (String entry : all) {
            assertTrue(entry.contains("="), entry);
        }
    }

    @Test
    void gettersAnswerWithoutArguments() throws NativeProcessException {
        assertNotEquals(null, UnixProcessGlue.getCurrentProcessUser());
        assertNotEquals(null, UnixProcessGlue.getCurrentProcessGroup());
        assertNotEquals(null, UnixProcessGlue.getCurrentProcessUserOSHomeDir());
    }

    @Test
    void mutexNativesDoNothingForHandleZero() {
        assertEquals(0, ThreadUtil.mutexTrylock(0));
        ThreadUtil.mutexLock(0);
        ThreadUtil.mutexUnlock(0);
        assertEquals(0, ThreadUtil.freeMutex(0));
    }

    @Test
    void manyMutexesCanBeCreatedAndFreed() throws NativeProcessException {
        List<Long> handles = new ArrayList<>();
        for (int i = 0; i < 1000; i++) {
            long h = ThreadUtil.createMutex();
            assertNotEquals(0L, h);
            handles.add(h);
        }
        for (long h : handles) {
            assertEquals(0, ThreadUtil.mutexTrylock(h));
            assertEquals(1, ThreadUtil.freeMutex(h), "a locked mutex is kept");
            ThreadUtil.mutexUnlock(h);
            assertEquals(0, ThreadUtil.freeMutex(h));
        }
    }
}
