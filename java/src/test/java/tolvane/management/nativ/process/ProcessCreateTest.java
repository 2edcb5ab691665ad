package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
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
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.testing.Privilege;
import tolvane.testing.RecordingHandler;

/** Starting processes from Java with create, and supervising what it started. */
class ProcessCreateTest {
    private static final String LOGGER = "tolvane.management.nativ.process";
    private static final String CREATE = "Error creating new process.";

    @TempDir
    Path dir;

    @BeforeEach
    void openDirectory() throws IOException {
        // the children run as nobody in some cases
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
    }

    /** create with every optional argument absent but the ones given. */
    private static long start(String executable, String[] argv, String[] std) throws NativeProcessException {
        return UnixProcessGlue.create(executable, argv, null, null, 20, std, 022, null, null, 0, null, false, false);
    }

    private static int runToEnd(long h) throws NativeProcessException {
        try {
            UnixProcessGlue.waitForTermination(h);
            return UnixProcessGlue.getExitCode(h);
        } finally {
            UnixProcessGlue.done(h);
        }
    }

    private static Set<Long> children() {
        return ProcessHandle.current().children().map(ProcessHandle::pid).collect(Collectors.toSet());
    }

    @Test
    void everyAttributeReachesTheChild() throws Exception {
        Privilege.assumeRoot("to start the child as nobody");
        Path in = Files.writeString(dir.resolve("in.txt"), "hello\n");
        Path out = Files.writeString(dir.resolve("out.txt"), "stale text that the marker truncates\n");
        Path err = Files.writeString(dir.resolve("err.txt"), "first\n");
        for (Path p : List.of(in, out, err)) {
            Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rw-rw-rw-"));
        }
        String script = "echo user=$(id -un) group=$(id -gn) groups=$(id -G); echo dir=$(pwd); echo umask=$(umask);"
                + " echo A=$A B=$B; echo nice=$(nice); echo pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$;"
                + " read line; echo in=$line; echo args=\"$@\"; echo second >&2; : > created.txt; exit 3";
        try (RecordingHandler trace = new RecordingHandler(LOGGER)) {
            long h = UnixProcessGlue.create("/bin/sh", new String[] {"-c", script, "zero", "one", "two"},
                    new String[] {"A=1", "B=2"}, dir.toString(), 25, new String[] {"in.txt", "!out.txt", "err.txt"},
                    027, "nogroup", "nobody", 0, "held, never read", false, false);
            String pid = UnixProcessGlue.id(h);
            assertTrue(trace.messages().contains("Calling unix_CreateProcess."), trace.messages().toString());
            assertTrue(trace.messages().contains("Created new process.  Process ID for created process: [" + pid + "]"),
                    trace.messages().toString());
            assertEquals(3, runToEnd(h));
            List<String> lines = Files.readAllLines(out);
            assertEquals(List.of("user=nobody group=nogroup groups=65534", "dir=" + dir.toRealPath(), "umask=0027",
                    "A=1 B=2", "nice=5", "pgid=" + pid + " pid=" + pid, "in=hello", "args=one two"), lines);
            assertEquals("first\nsecond\n", Files.readString(err));
            Path created = dir.resolve("created.txt");
            assertEquals("nobody", Files.getOwner(created).getName());
            assertEquals("rw-r-----", PosixFilePermissions.toString(Files.getPosixFilePermissions(created)));
        }
    }

    @Test
    void absentArgumentsLeaveTheChildAsThisProcessIs() throws Exception {
        Path marker = dir.resolve("ran");
        long h = UnixProcessGlue.create("/bin/sh", new String[] {"-c", "touch '" + marker + "'; exit 7"}, null, null,
                20, null, 022, null, null, 0, null, false, false);
        assertEquals(7, runToEnd(h));
        assertTrue(Files.exists(marker));
        assertEquals(System.getProperty("user.name"), Files.getOwner(marker).getName());
    }

    @Test
    void nullExecutableIsRefusedBeforeAnythingElse() {
        InvalidExecutableException e = assertThrows(InvalidExecutableException.class,
                () -> UnixProcessGlue.create(null, new String[] {"x"}, null, null, 20, null, 0, null, null, 0, null,
                        false, false));
        assertEquals("Invalid executable.", e.getMessage());
    }

    // Arrays end at their first null entry for the child.
    @Test
    void nullElementEndsTheArgumentsAndTheEnvironmentEntries() throws Exception {
        Path out = dir.resolve("out.txt");
        long h = UnixProcessGlue.create("/bin/sh", new String[] {"-c", "echo \"$@\" A=$A B=$B", "zero", "a", null, "b"},
                new String[] {"A=1", null, "B=2"}, null, 20, new String[] {null, out.toString()}, 022, null, null, 0,
                null, false, false);
        assertEquals(0, runToEnd(h));
        assertEquals("a A=1 B=\n", Files.readString(out));
    }

    @Test
    void inheritedStandardHandlesIgnoreTheRedirectNames() throws Exception {
        Path out = dir.resolve("never.txt");
        long h = UnixProcessGlue.create("/bin/true", null, null, null, 20, new String[] {null, out.toString()}, 022,
                null, null, 0, null, true, false);
        assertEquals(0, runToEnd(h));
        assertFalse(Files.exists(out), "the redirect names were used");
    }

    static Stream<Arguments> failedStarts() {
        String missing = "/nonexistent/" + ProcessHandle.current().pid();
        return Stream.of(
                arguments("missing executable", InvalidExecutableException.class, CREATE + " 002: No such file or directory",
                        new Object[] {missing, null, null, null, null}),
                arguments("missing directory", InvalidDirectoryException.class, CREATE + " 002: No such file or directory",
                        new Object[] {"/bin/true", missing, null, null, null}),
                // an empty directory is not the absent one
                arguments("empty directory", InvalidDirectoryException.class, CREATE + " 002: No such file or directory",
                        new Object[] {"/bin/true", "", null, null, null}),
                arguments("unknown user", InvalidUsernameException.class, CREATE,
                        new Object[] {"/bin/true", null, null, "no-such-user-here", null}),
                arguments("unknown group", InvalidGroupException.class, CREATE,
                        new Object[] {"/bin/true", null, "no-such-group-here", null, null}),
                arguments("redirect into a missing directory", InvalidFileException.class,
                        CREATE + " 002: No such file or directory",
                        new Object[] {"/bin/true", null, null, null, new String[] {null, missing + "/out"}}),
                // the texts are cut to 12287 bytes; a path that long fails as the system fails it
                arguments("20000-byte executable", ProcessOpException.class, CREATE + " 036: File name too long",
                        new Object[] {"/" + "x/".repeat(10_000), null, null, null, null}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failedStarts")
    void failedStartThrowsTheClassOfItsStatusAndLeavesNoChild(String what, Class<? extends Exception> type,
            String message, Object[] a) {
        Set<Long> before = children();
        try (RecordingHandler trace = new RecordingHandler(LOGGER)) {
            Exception e = assertThrows(type, () -> UnixProcessGlue.create((String) a[0], null, null, (String) a[1], 20,
                    (String[]) a[4], 022, (String) a[2], (String) a[3], 0, null, false, false));
            assertEquals(message, e.getMessage());
            assertTrue(trace.messages().stream().anyMatch(m -> m.startsWith(
                    "Creation failure, spawn was unsuccessful.  Therefore deallocating process structure at: [0x")),
                    trace.messages().toString());
        }
        assertEquals(before, children());
    }

    @Test
    void negativeProcessGroupFailsTheStart() {
        InvalidProcessGroupException e = assertThrows(InvalidProcessGroupException.class,
                () -> UnixProcessGlue.create("/bin/true", null, null, null, 20, null, 022, null, null, -1, null, false,
                        false));
        assertEquals(CREATE + " 022: Invalid argument", e.getMessage());
    }

    @Test
    void signalsEndAStartedChildWithTheirNumbers() throws Exception {
        long stopped = start("/bin/sleep", new String[] {"30"}, null);
        long killed = start("/bin/sh", new String[] {"-c", "trap '' TERM; sleep 30"}, null);
        try {
            assertEquals(1, UnixProcessGlue.ping(stopped));
            UnixProcessGlue.stop(stopped);
            UnixProcessGlue.kill(killed);
            UnixProcessGlue.waitForTermination(stopped);
            UnixProcessGlue.waitForTermination(killed);
            assertEquals(15, UnixProcessGlue.getExitCode(stopped));
            assertEquals(9, UnixProcessGlue.getExitCode(killed));
            assertEquals(0, UnixProcessGlue.ping(stopped));
            UnixProcessGlue.stop(stopped);  // known to have ended: nothing happens
        } finally {
            UnixProcessGlue.done(stopped);
            UnixProcessGlue.done(killed);
        }
    }

    // getExitCode answers only once no other thread is inside a wait.
    @Test
    void exitCodeWaitsUntilTheLastWaiterHasLeft() throws Exception {
        long h = start("/bin/sh", new String[] {"-c", "sleep 0.5; exit 4"}, null);
        try {
            long[] waiterLeft = new long[1];
            Exception[] waiterFailed = new Exception[1];
            Thread waiter = new Thread(() -> {
                try {
                    UnixProcessGlue.waitForTerminationWithTimeout(h, -1);  // sleeps 2 s after its first ping
                } catch (Exception e) {
                    waiterFailed[0] = e;
                }
                waiterLeft[0] = System.nanoTime();
            });
            waiter.start();
            while (procState(UnixProcessGlue.id(h)) != 'Z') {
                Thread.sleep(20);
            }
            int code = UnixProcessGlue.getExitCode(h);  // collects the end, then waits for the waiter
            long answered = System.nanoTime();
            waiter.join();
            assertEquals(null, waiterFailed[0]);
            assertEquals(4, code);
            assertTrue(waiterLeft[0] <= answered, "getExitCode answered while a thread was still waiting");
        } finally {
            UnixProcessGlue.done(h);
        }
    }

    private static char procState(String pid) throws IOException {
        // line-wise: procfs reports a size of 0, which whole-file reads trust
        try (var in = Files.newBufferedReader(Path.of("/proc/" + pid + "/stat"))) {
            String stat = in.readLine();
            return stat.charAt(stat.lastIndexOf(')') + 2);
        }
    }
}
