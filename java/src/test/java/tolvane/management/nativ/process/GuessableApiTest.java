package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileDescriptor;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.CreateProcessTimeoutException;
import tolvane.management.nativ.process.exception.InvalidDirectoryException;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.ProcessTimeoutException;
import tolvane.management.nativ.process.exception.StartFailedException;
import tolvane.management.nativ.process.exception.UnexpectedExitException;
import tolvane.testing.ChildJvm;

/**
 * The API as a Java developer guesses it from the JDK's ProcessBuilder, zt-exec and Python's
 * subprocess: each case here is a guess that the API once answered otherwise.
 */
class GuessableApiTest {
    private static final Duration TEN_SECONDS = Duration.ofSeconds(10);

    private static String out(ProcessRequest r) throws Exception {
        return r.run(TEN_SECONDS).checkSuccess().standardOutput(StandardCharsets.UTF_8);
    }

    @Test
    void environmentByNameSetsAndAMapAddsToTheInheritedOne() throws Exception {
        String path = System.getenv("PATH");
        // A zt-exec habit: (name, value) sets FOO; it must not remove FOO and bar.
        assertEquals("bar|" + path + "\n", out(ProcessRequest.of("/bin/sh", "-c", "echo \"$FOO|$PATH\"")
                .environment("FOO", "bar")));
        // The JDK's environment().putAll: the child keeps PATH.
        assertEquals("bar|" + path + "\n", out(ProcessRequest.of("/bin/sh", "-c", "echo \"$FOO|$PATH\"")
                .environment(Map.of("FOO", "bar"))));
        // Removal is its own call, and the last call for a name wins.
        List<String> env = out(ProcessRequest.of("/usr/bin/env").environment("FOO", "first").removeEnvironment("PATH")
                .removeEnvironment("FOO").environment("FOO", "again")).lines().toList();
        assertTrue(env.contains("FOO=again") && env.stream().noneMatch(e -> e.startsWith("PATH=")), env.toString());
        assertEquals("-\n", out(ProcessRequest.of("/bin/sh", "-c", "echo \"${NEVER_SET_ANYWHERE--}\"")
                .removeEnvironment("NEVER_SET_ANYWHERE")));
    }

    @Test
    void replaceEnvironmentDropsTheServersAndEarlierSettingsButNotLaterOnes() throws Exception {
        Map<String, String> only = new LinkedHashMap<>();
        only.put("ONLY", "this");
        String env = out(ProcessRequest.of("/usr/bin/env").environment("EARLIER", "gone")
                .replaceEnvironment(only).environment("LATER", "kept"));
        assertEquals(List.of("ONLY=this", "LATER=kept"), env.lines().toList());
    }

    @Test
    void aRunOfSleep60WithTenSecondsEndsInATimeOutWithTheChildKilledAndCollected() {
        assertTimeoutPreemptively(Duration.ofSeconds(30), () -> {
            long t0 = System.nanoTime();
            ProcessTimeoutException e = assertThrows(ProcessTimeoutException.class,
                    () -> ProcessRequest.of("/bin/sh", "-c", "echo before; exec sleep 60").run(TEN_SECONDS));
            long took = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - t0);
            assertTrue(took >= 9_900 && took < 20_000, took + " ms");
            assertEquals(ExitStatus.killed(9, false), e.output().exitStatus());
            assertEquals("before\n", e.output().standardOutput(StandardCharsets.UTF_8), "what came before the kill is kept");
            assertTrue(e.getMessage().contains("sleep 60") && e.getMessage().contains("PT10S"), e.getMessage());
            long pid = Long.parseLong(e.getMessage().replaceAll("^pid (\\d+).*", "$1"));
            assertFalse(Files.exists(Path.of("/proc/" + pid)), "collected: no zombie is left");
        });
    }

    @Test
    void readAllOutputWithATimeOutKillsTooAndAnInterruptKills() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "60").standardOutput(Redirect.PIPE).start()) {
            ProcessTimeoutException e = assertThrows(ProcessTimeoutException.class,
                    () -> p.readAllOutput(Duration.ofMillis(200)));
            assertEquals(ExitStatus.killed(9, false), e.output().exitStatus());
            assertFalse(p.isRunning());
        }
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "60").standardOutput(Redirect.PIPE).start()) {
            Thread.currentThread().interrupt();
            long t0 = System.nanoTime();
            assertThrows(InterruptedException.class, () -> p.readAllOutput(TEN_SECONDS));
            assertTrue(System.nanoTime() - t0 < TimeUnit.SECONDS.toNanos(5), "at once, not at the time-out");
            assertTrue(p.waitFor(TEN_SECONDS), "the interrupted run killed the process");
            assertEquals(ExitStatus.killed(9, false), p.exitStatus().orElseThrow());
        }
    }

    @Test
    void exitCodeIsTheShellsAndExitStatusStaysExact() throws Exception {
        ProcessOutput killed = ProcessRequest.of("/bin/sh", "-c", "kill -9 $$").run(TEN_SECONDS);
        ProcessOutput exit137 = ProcessRequest.of("/bin/sh", "-c", "exit 137").run(TEN_SECONDS);
        assertEquals(ExitStatus.killed(9, false), killed.exitStatus());
        assertEquals(ExitStatus.exited(137), exit137.exitStatus());
        assertNotEquals(killed, exit137);
        NativeProcess p;
        try (NativeProcess q = ProcessRequest.of("/bin/sleep", "60").start()) {
            p = q;
            assertThrows(IllegalThreadStateException.class, q::exitCode);
            q.kill();
            q.waitFor();
        }
        // The try-with-resources pattern: the status is read after the block.
        assertEquals(137, p.exitCode());
        assertEquals(ExitStatus.killed(9, false), p.exitStatus().orElseThrow());
        assertFalse(p.isRunning());
        assertThrows(IllegalStateException.class, p::waitFor);
    }

    @Test
    void aClosedAdoptedProcessStillAnswersWhetherItRuns() throws Exception {
        try (NativeProcess child = ProcessRequest.of("/bin/sleep", "60").start()) {
            Process jdk = new ProcessBuilder("/bin/sleep", "60").start();
            try {
                try (NativeProcess open = NativeProcess.adopt(jdk.pid())) {
                    // A refused read kills nothing.
                    assertThrows(IllegalStateException.class, () -> open.readAllOutput(Duration.ofSeconds(1)));
                    assertFalse(jdk.waitFor(200, TimeUnit.MILLISECONDS), "still running");
                }
                NativeProcess adopted = NativeProcess.adopt(jdk.pid());
                adopted.close();
                assertTrue(adopted.isRunning());
                assertTrue(adopted.exitStatus().isEmpty());
                jdk.destroyForcibly().waitFor();
                assertFalse(adopted.isRunning());
                assertEquals(ExitStatus.notKnown(ExitStatus.Unknown.NOT_A_CHILD), adopted.exitStatus().orElseThrow());
            } finally {
                jdk.destroyForcibly();
            }
            child.kill();
        }
    }

    static Stream<Arguments> lastCallWins() {
        Function<Path, Redirect> file = Redirect::to;
        return Stream.of(
                Arguments.of("inherit, then a file", (Setter) (r, f) -> r.inheritStandardStreams().standardOutput(file.apply(f)), true),
                Arguments.of("a file, then discard", (Setter) (r, f) -> r.standardOutput(file.apply(f)).standardOutput(Redirect.DISCARD), false),
                Arguments.of("a file, then inherit for all, then discard",
                        (Setter) (r, f) -> r.standardOutput(file.apply(f)).inheritStandardStreams().standardOutput(Redirect.DISCARD), false),
                Arguments.of("a pipe, then a file", (Setter) (r, f) -> r.standardOutput(Redirect.PIPE).standardOutput(file.apply(f)), true),
                Arguments.of("a file, then a pipe", (Setter) (r, f) -> r.standardOutput(file.apply(f)).standardOutput(Redirect.PIPE), false),
                Arguments.of("a descriptor, then a file",
                        (Setter) (r, f) -> r.descriptor(1, FileDescriptor.err).standardOutput(file.apply(f)), true),
                Arguments.of("a file, then a line consumer",
                        (Setter) (r, f) -> r.standardOutput(file.apply(f)).onOutputLine(l -> { }, StandardCharsets.UTF_8), false),
                Arguments.of("standard error: merged, then a file",
                        (Setter) (r, f) -> r.redirectErrorToOutput().standardError(file.apply(f)), true),
                Arguments.of("standard error: a file, then merged into a discarded output",
                        (Setter) (r, f) -> r.standardError(file.apply(f)).redirectErrorToOutput().standardOutput(Redirect.DISCARD), false));
    }

    interface Setter {
        ProcessRequest set(ProcessRequest r, Path file);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("lastCallWins")
    void theLastCallForAStreamWinsWhateverItsKind(String name, Setter setter, boolean fileGetsIt, @TempDir Path dir)
            throws Exception {
        Path f = dir.resolve("out");
        ProcessRequest r = setter.set(ProcessRequest.of("/bin/sh", "-c", "echo to-out; echo to-err >&2"), f);
        try (NativeProcess p = r.start()) {
            p.readAllOutput(TEN_SECONDS);
        }
        String text = Files.exists(f) ? Files.readString(f) : "";
        assertEquals(fileGetsIt, !text.isEmpty(), name + ": " + text);
    }

    @Test
    void appendToAppendsToTruncatesAndFromReadsAndInheritedInputSitsBesideFiles(@TempDir Path dir) throws Exception {
        Path log = dir.resolve("log");
        Files.writeString(log, "old\n");
        ProcessRequest.of("/bin/echo", "one").standardOutput(Redirect.appendTo(log)).run(TEN_SECONDS).checkSuccess();
        assertEquals("old\none\n", Files.readString(log));
        ProcessRequest.of("/bin/echo", "two").standardOutput(Redirect.to(log)).run(TEN_SECONDS).checkSuccess();
        assertEquals("two\n", Files.readString(log));
        assertEquals("two\n", out(ProcessRequest.of("/bin/cat").standardInput(Redirect.from(log))));
        assertEquals("", out(ProcessRequest.of("/bin/cat").standardInput(Redirect.DISCARD)));
        // The server's own standard input, while the error goes to a file.
        String own = Files.readSymbolicLink(Path.of("/proc/self/fd/0")).toString();
        assertEquals(own + "\n", out(ProcessRequest.of("/bin/sh", "-c", "readlink /proc/self/fd/0")
                .standardInput(Redirect.INHERIT).standardError(Redirect.to(dir.resolve("err")))));
        assertEquals(Redirect.to(log), Redirect.to(log));
        assertEquals(Redirect.Type.APPEND, Redirect.appendTo(log).type());
        assertEquals(log, Redirect.from(log).file());
    }

    @Test
    void requireExitCodeAndCheckSuccessPutTheOutputInTheMessage() throws Exception {
        ProcessOutput three = ProcessRequest.of("/bin/sh", "-c", "echo partial result; echo it broke >&2; exit 3")
                .run(TEN_SECONDS);
        assertEquals(three, three.requireExitCode(0, 3));
        UnexpectedExitException e = assertThrows(UnexpectedExitException.class, three::checkSuccess);
        for (String part : List.of("/bin/sh -c", "exited with code 3", "expected exit code 0", "it broke", "partial result")) {
            assertTrue(e.getMessage().contains(part), part + " in " + e.getMessage());
        }
        assertEquals(three, e.output());
        assertTrue(assertThrows(UnexpectedExitException.class, () -> three.requireExitCode(1, 2)).getMessage()
                .contains("one of the exit codes [1, 2]"));
        ProcessOutput killed = ProcessRequest.of("/bin/sh", "-c", "kill -9 $$").run(TEN_SECONDS);
        assertTrue(assertThrows(UnexpectedExitException.class, () -> killed.requireExitCode(137)).getMessage()
                .contains("killed by SIGKILL"), "a signal death is no exit code 137");
    }

    @Test
    void linesOfBothOutputsGoToTheirConsumersAsTheyCome() throws Exception {
        List<String> out = new ArrayList<>();
        List<String> err = new ArrayList<>();
        ProcessOutput o = ProcessRequest.of("/bin/sh", "-c", "printf 'a\\nb\\r\\n\\nlast'; printf 'e1\\n' >&2")
                .onOutputLine(out::add, StandardCharsets.UTF_8).onErrorLine(err::add, StandardCharsets.UTF_8)
                .run(TEN_SECONDS).checkSuccess();
        assertEquals(List.of("a", "b", "", "last"), out);
        assertEquals(List.of("e1"), err);
        assertEquals(0, o.standardOutput().length, "the lines are not kept twice");
        List<String> merged = new ArrayList<>();
        ProcessRequest.of("/bin/sh", "-c", "echo one; echo two >&2").onOutputLine(merged::add, StandardCharsets.UTF_8)
                .redirectErrorToOutput().run(TEN_SECONDS).checkSuccess();
        assertEquals(List.of("one", "two"), merged);
    }

    @Test
    void outputBeyondTheLimitIsReadAndDropped() throws Exception {
        ProcessOutput o = ProcessRequest.of("/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 10 /dev/zero >&2")
                .outputLimit(1000).run(TEN_SECONDS).checkSuccess();
        assertEquals(1000, o.standardOutput().length);
        assertEquals(10, o.standardError().length);
        assertTrue(o.truncated());
        assertFalse(ProcessRequest.of("/bin/true").run(TEN_SECONDS).truncated());
    }

    @Test
    void readAllOutputOfAProcessWithoutPipesWaitsLikeCommunicate() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "exit 4").standardOutput(Redirect.DISCARD).start()) {
            ProcessOutput o = p.readAllOutput();
            assertEquals(ExitStatus.exited(4), o.exitStatus());
            assertEquals(0, o.standardOutput().length);
        }
    }

    @ParameterizedTest(name = "{0}")
    @org.junit.jupiter.params.provider.ValueSource(strings = {"attached", "detached", "as nobody"})
    void aRequestOfItsOwnStartTimeOutEndsAStartThatHangsInItsPreparation(String how, @TempDir Path dir)
            throws Exception {
        boolean root = "root".equals(System.getProperty("user.name"));
        org.junit.jupiter.api.Assumptions.assumeTrue(root || !how.equals("as nobody"),
                "needs root: a start as another user");
        // Opening a FIFO for reading waits for a writer: the child never gets to its program.
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", "-m", "666", fifo.toString()).start().waitFor());
        Files.setPosixFilePermissions(dir, java.nio.file.attribute.PosixFilePermissions.fromString("rwxr-xr-x"));
        ProcessRequest r = ProcessRequest.of("/bin/cat").standardInput(Redirect.from(fifo))
                .startTimeout(Duration.ofMillis(500));
        if (how.equals("detached")) {
            r.detached();
        } else if (how.equals("as nobody")) {
            r.user("nobody");
        }
        assertTimeoutPreemptively(Duration.ofSeconds(30), () -> {
            long t0 = System.nanoTime();
            CreateProcessTimeoutException e = assertThrows(CreateProcessTimeoutException.class, r::start);
            long took = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - t0);
            assertTrue(took >= 450 && took < 10_000, took + " ms");
            assertEquals(16, e.status());
            assertEquals(110, e.errno(), "ETIMEDOUT");
        });
    }

    @Test
    void startFailuresAreIoExceptionsWithTheirStatusAndErrno() {
        StartFailedException missing = assertThrows(StartFailedException.class,
                () -> ProcessRequest.of("/no/such/tool").start());
        assertTrue(missing instanceof InvalidExecutableException && missing instanceof IOException);
        assertEquals(InvalidExecutableException.STATUS, missing.status());
        assertEquals(11, missing.status());
        assertEquals(2, missing.errno(), "ENOENT: " + missing.getMessage());
        StartFailedException dir = assertThrows(InvalidDirectoryException.class,
                () -> ProcessRequest.of("/bin/true").directory(Path.of("/no/such/dir")).run(TEN_SECONDS));
        assertEquals(4, dir.status());
        assertEquals(2, dir.errno());
        assertEquals(2, ((StartFailedException) dir.getCause()).errno(), "the library's own exception has it too");
    }

    @Test
    void combinationsThatCannotStartAreRefusedBeforeAnythingStarts(@TempDir Path dir) throws Exception {
        Path marker = dir.resolve("ran");
        String touch = "touch " + marker;
        List<ProcessRequest> refused = new ArrayList<>(List.of(
                ProcessRequest.of("/bin/sh", "-c", touch).detached().standardOutput(Redirect.PIPE),
                ProcessRequest.of("/bin/sh", "-c", touch).detached().onErrorLine(l -> { }, StandardCharsets.UTF_8),
                ProcessRequest.of("/bin/sh", "-c", touch).newSession().processGroup(1)));
        ProcessRequest many = ProcessRequest.of("/bin/sh", "-c", touch);
        for (int fd = 3; fd < 3 + ProcessRequest.MAX_DESCRIPTORS + 1; fd++) {
            many.descriptor(fd, FileDescriptor.err);
        }
        refused.add(many);
        for (ProcessRequest r : refused) {
            assertThrows(IllegalStateException.class, r::start, r.toString());
        }
        // run() of a detached request: its output could not be read.
        assertThrows(IllegalStateException.class, () -> ProcessRequest.of("/bin/sh", "-c", touch).detached().run(TEN_SECONDS));
        assertThrows(IllegalStateException.class, () -> ProcessRequest.of("/bin/sh", "-c", touch).detached()
                .standardOutput(Redirect.DISCARD).standardError(Redirect.DISCARD).run(TEN_SECONDS));
        assertFalse(Files.exists(marker));
    }

    @Test
    void aRequestDescribesItselfWithoutValuesAndMayBeStartedAgain(@TempDir Path dir) throws Exception {
        ProcessRequest r = ProcessRequest.of(List.of("/bin/sh", "-c")).arguments(List.of("echo $SECRET_NAME"))
                .environment("SECRET_NAME", "hunter2").removeEnvironment("GONE").directory(dir)
                .standardError(Redirect.appendTo(dir.resolve("err"))).startTimeout(Duration.ofSeconds(30));
        String text = r.toString();
        for (String part : List.of("ProcessRequest[/bin/sh [-c, echo $SECRET_NAME]", "SECRET_NAME=…", "-GONE", dir.toString(),
                "nice (the server's)", "stdout (the server's)", "stderr " + dir.resolve("err") + " (appended)",
                "start time-out PT30S")) {
            assertTrue(text.contains(part), part + " in " + text);
        }
        assertFalse(text.contains("hunter2"), text);
        assertEquals("hunter2\n", out(r));
        assertEquals("hunter2\n", out(r), "a second start of the same request");
    }

    @Test
    void inheritPriorityIsAcceptedAndKeepsTheServersNiceValue() throws Exception {
        String self = Files.readString(Path.of("/proc/self/stat"));
        String nice = self.substring(self.lastIndexOf(')') + 2).split(" ")[16];
        assertEquals(nice + "\n", out(ProcessRequest.of("/bin/sh", "-c", "cut -d' ' -f19 /proc/$$/stat")
                .priority(30).priority(ProcessRequest.INHERIT_PRIORITY)));
    }

    @Test
    void waitForInTheJdksShapeAndTheStartAsAnInstant() throws Exception {
        Instant before = Instant.now();
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "60").start()) {
            assertFalse(p.waitFor(100, TimeUnit.MILLISECONDS));
            Instant started = p.startInstant();
            assertTrue(Duration.between(before, started).abs().toMillis() < 1000, before + " vs " + started);
            p.kill();
            assertTrue(p.waitFor(Long.MAX_VALUE, TimeUnit.DAYS), "the JDK's idiom for no limit");
            assertTrue(p.waitFor(0, TimeUnit.NANOSECONDS));
            long drift = Duration.between(started, p.startInstant()).abs().toMillis();
            assertTrue(drift < 50, "the same moment after the end, to a tick or two: " + drift + " ms");
        }
    }

    @Test
    void outputsAreEqualByValue() throws Exception {
        ProcessOutput a = ProcessRequest.of("/bin/echo", "same").run(TEN_SECONDS);
        ProcessOutput b = ProcessRequest.of("/bin/echo", "same").run(TEN_SECONDS);
        ProcessOutput c = ProcessRequest.of("/bin/echo", "other").run(TEN_SECONDS);
        assertEquals(a, b);
        assertEquals(a.hashCode(), b.hashCode());
        assertNotEquals(a, c);
    }

    @Test
    void getenvIsNullForAnUnsetVariableAndEmptyForAnEmptyOne() throws Exception {
        assertNull(CurrentProcess.getenv("TOLVANE_NEVER_SET_ANYWHERE"));
        assertEquals(System.getenv("PATH"), CurrentProcess.getenv("PATH"));
        ChildJvm.Result r = ChildJvm.run(Map.of("TOLVANE_EMPTY", ""), List.of(), "tolvane.testing.GetenvMain",
                "TOLVANE_EMPTY", "TOLVANE_NEVER_SET_ANYWHERE");
        assertEquals(0, r.exitCode(), r.output());
        assertTrue(r.output().contains("TOLVANE_EMPTY=[]\nTOLVANE_NEVER_SET_ANYWHERE=null\n"), r.output());
    }

    @Test
    void runKeepsAChannelGivenAsStandardOutput(@TempDir Path dir) throws Exception {
        Path f = dir.resolve("f");
        try (FileChannel ch = FileChannel.open(f, StandardOpenOption.CREATE, StandardOpenOption.WRITE)) {
            ProcessRequest.of("/bin/echo", "via a channel").descriptor(1, ch).run(TEN_SECONDS).checkSuccess();
        }
        assertEquals("via a channel\n", Files.readString(f));
    }
}
