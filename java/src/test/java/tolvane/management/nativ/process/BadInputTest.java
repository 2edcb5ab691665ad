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
import tolvane.management.nativ.process.exception.InvalidDirectoryException;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.InvalidFileException;
import tolvane.management.nativ.process.exception.InvalidGroupException;
import tolvane.management.nativ.process.exception.InvalidProcessGroupException;
import tolvane.management.nativ.process.exception.InvalidUsernameException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.OutOfMemoryException;
import tolvane.management.nativ.process.exception.ProcessHasExitedException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.management.nativ.process.exception.ProcessStillActiveException;
import tolvane.management.nativ.process.linuxutil.ThreadUtil;

/**
 * Every native with inputs it should never be given and inputs at its edges: null, empty, 1 MB,
 * strings that are not clean UTF-16 (lone surrogates), embedded NULs and format characters, and
 * the documented handle 0. Each call gives a typed exception or its documented result; the JVM
 * runs with -Xcheck:jni, so any JNI misuse on these paths fails the run.
 *
 * <p>Lifecycle natives are given handle 0 only where 0 has a defined result (done); elsewhere a
 * handle must name a live record, and the Java side guarantees it. Odd numbers (priorities,
 * masks, process groups, time-outs) are given wherever a native takes one.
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

    // --- create, recreate and the lifecycle natives ---------------------------

    /** The arguments of create; each case changes one of them. */
    private record Start(String executable, String[] argv, String[] envp, String dir, int priority,
            String[] std, long umask, String group, String user, int pgrp, String opaque) {
        static Start plain() {
            return new Start("/bin/true", null, null, null, 20, null, 022, null, null, 0, null);
        }

        Start withExecutable(String v) {
            return new Start(v, argv, envp, dir, priority, std, umask, group, user, pgrp, opaque);
        }

        Start withArgv(String[] v) {
            return new Start(executable, v, envp, dir, priority, std, umask, group, user, pgrp, opaque);
        }

        Start withEnvp(String[] v) {
            return new Start(executable, argv, v, dir, priority, std, umask, group, user, pgrp, opaque);
        }

        Start withDir(String v) {
            return new Start(executable, argv, envp, v, priority, std, umask, group, user, pgrp, opaque);
        }

        Start withPriority(int v) {
            return new Start(executable, argv, envp, dir, v, std, umask, group, user, pgrp, opaque);
        }

        Start withStd(String[] v) {
            return new Start(executable, argv, envp, dir, priority, v, umask, group, user, pgrp, opaque);
        }

        Start withUmask(long v) {
            return new Start(executable, argv, envp, dir, priority, std, v, group, user, pgrp, opaque);
        }

        Start withGroup(String v) {
            return new Start(executable, argv, envp, dir, priority, std, umask, v, user, pgrp, opaque);
        }

        Start withUser(String v) {
            return new Start(executable, argv, envp, dir, priority, std, umask, group, v, pgrp, opaque);
        }

        Start withPgrp(int v) {
            return new Start(executable, argv, envp, dir, priority, std, umask, group, user, v, opaque);
        }

        Start withOpaque(String v) {
            return new Start(executable, argv, envp, dir, priority, std, umask, group, user, pgrp, v);
        }

        long create() throws NativeProcessException {
            return UnixProcessGlue.create(executable, argv, envp, dir, priority, std, umask, group, user, pgrp,
                    opaque, std == null, false);
        }
    }

    private static final String HUGE_ARG = "x".repeat(1 << 20);

    static Stream<Arguments> starts() {
        Start p = Start.plain();
        return Stream.of(
                Arguments.of("null executable", p.withExecutable(null), InvalidExecutableException.class),
                Arguments.of("empty executable", p.withExecutable(""), InvalidExecutableException.class),
                Arguments.of("1 MB executable", p.withExecutable("/" + MEGABYTE), ProcessOpException.class),
                Arguments.of("1 MB bare executable name", p.withExecutable(MEGABYTE), ProcessOpException.class),
                // no UTF-8 form: refused with the exception of a conversion that failed
                Arguments.of("lone surrogate executable", p.withExecutable("/bin/\uD800"),
                        OutOfMemoryException.class),
                Arguments.of("empty argv", p.withArgv(new String[0]), null),
                Arguments.of("argv of empty, null and more", p.withArgv(new String[] {"", null, "x"}), null),
                Arguments.of("argv with a lone surrogate", p.withArgv(new String[] {"", "\uDFFF", "x"}),
                        OutOfMemoryException.class),
                Arguments.of("argv with a NUL", p.withArgv(new String[] {"a\u0000b"}), OutOfMemoryException.class),
                // one argument beyond the kernel's limit for a single string
                Arguments.of("1 MB argument", p.withArgv(new String[] {HUGE_ARG}), ProcessOpException.class),
                Arguments.of("odd envp", p.withEnvp(new String[] {"", "=", "NOEQUALS", null}), null),
                Arguments.of("envp with a lone surrogate", p.withEnvp(new String[] {"A=\uD800"}),
                        OutOfMemoryException.class),
                Arguments.of("empty directory", p.withDir(""), InvalidDirectoryException.class),
                Arguments.of("1 MB directory", p.withDir("/" + MEGABYTE), InvalidDirectoryException.class),
                Arguments.of("lowest priority", p.withPriority(Integer.MIN_VALUE), null),
                Arguments.of("highest priority", p.withPriority(Integer.MAX_VALUE), null),
                Arguments.of("priority 0", p.withPriority(0), null),
                Arguments.of("no redirect entries", p.withStd(new String[0]), null),
                Arguments.of("empty redirect name", p.withStd(new String[] {""}), InvalidFileException.class),
                Arguments.of("lone truncate marker", p.withStd(new String[] {"!"}), InvalidFileException.class),
                Arguments.of("1 MB redirect name", p.withStd(new String[] {"/" + MEGABYTE}),
                        InvalidFileException.class),
                Arguments.of("umask -1", p.withUmask(-1), null),
                Arguments.of("umask of the lowest long", p.withUmask(Long.MIN_VALUE), null),
                Arguments.of("empty group", p.withGroup(""), InvalidGroupException.class),
                Arguments.of("1 MB group", p.withGroup(MEGABYTE), InvalidGroupException.class),
                Arguments.of("empty user", p.withUser(""), InvalidUsernameException.class),
                Arguments.of("lone surrogate user", p.withUser("\uD800"), OutOfMemoryException.class),
                Arguments.of("negative process group", p.withPgrp(-1), InvalidProcessGroupException.class),
                Arguments.of("highest process group", p.withPgrp(Integer.MAX_VALUE),
                        InvalidProcessGroupException.class),
                Arguments.of("1 MB opaque text", p.withOpaque(MEGABYTE + "\uD800"), null));
    }

    /** Each start either runs /bin/true to its end or throws the typed exception of its failure. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("starts")
    void createWithOddArgumentsStartsOrThrowsTypedException(String what, Start start,
            Class<? extends NativeProcessException> expected) throws NativeProcessException {
        if (expected != null) {
            assertThrows(expected, start::create, what);
        } else {
            long h = start.create();
            UnixProcessGlue.waitForTermination(h);
            assertEquals(0, UnixProcessGlue.getExitCode(h), what);
            UnixProcessGlue.done(h);
        }
        assertEquals(0, ProcessHandle.current().children().count(), what + ": a child was left");
    }

    static Stream<Arguments> processIds() {
        return Stream.of(
                Arguments.of("", ProcessOpException.class),
                Arguments.of("0", ProcessOpException.class),
                Arguments.of("-1", ProcessOpException.class),
                Arguments.of("abc", ProcessOpException.class),
                Arguments.of("\uD800", ProcessOpException.class),
                Arguments.of("2147483647", ProcessHasExitedException.class),
                Arguments.of("99999999999999999999", ProcessOpException.class),
                Arguments.of(MEGABYTE, ProcessOpException.class),
                Arguments.of("1".repeat(1 << 20), ProcessOpException.class));
    }

    @ParameterizedTest
    @MethodSource("processIds")
    void recreateWithOddIdsThrowsTypedException(String id, Class<? extends NativeProcessException> expected) {
        NativeProcessException e = assertThrows(expected, () -> UnixProcessGlue.recreate(id));
        assertTrue(e.getMessage().startsWith("Error recreating process object. "), e.getMessage());
    }

    @Test
    void recreateWithNullThrowsProcessOp() {
        assertThrows(ProcessOpException.class, () -> UnixProcessGlue.recreate(null));
    }

    /** Handle 0 has a defined result only for done: nothing happens. */
    @Test
    void doneWithHandleZeroDoesNothing() {
        UnixProcessGlue.done(0);
    }

    /** A time-out of 0, or any negative value but -1, gives up at once without looking at the process. */
    @ParameterizedTest
    @org.junit.jupiter.params.provider.ValueSource(ints = {0, -2, Integer.MIN_VALUE})
    void timedWaitWithOddTimeOutsGivesUpAtOnce(int timeout) throws NativeProcessException {
        long h = UnixProcessGlue.create("/bin/sleep", new String[] {"30"}, null, null, 20, null, 022, null, null,
                0, null, true, false);
        long begun = System.nanoTime();
        assertThrows(ProcessStillActiveException.class,
                () -> UnixProcessGlue.waitForTerminationWithTimeout(h, timeout));
        assertTrue(System.nanoTime() - begun < 1_000_000_000L, "gave up at once");
        UnixProcessGlue.kill(h);
        UnixProcessGlue.waitForTermination(h);
        UnixProcessGlue.done(h);
    }

    @Test
    void timedWaitWithHighestTimeOutReturnsWhenTheProcessEnds() throws NativeProcessException {
        long h = UnixProcessGlue.create("/bin/true", null, null, null, 20, null, 022, null, null, 0, null, true,
                false);
        UnixProcessGlue.waitForTerminationWithTimeout(h, Integer.MAX_VALUE);
        assertEquals(0, UnixProcessGlue.ping(h));
        UnixProcessGlue.done(h);
    }
}
