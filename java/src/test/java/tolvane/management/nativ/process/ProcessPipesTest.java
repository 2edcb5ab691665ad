package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.Pipe;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.InvalidFileException;
import tolvane.management.nativ.process.exception.InvalidUsernameException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.testing.Descriptors;
import tolvane.testing.Privilege;

/**
 * Pipes, descriptors at chosen numbers, a new session, a whole environment and argv[0] through
 * the public API, with real children, as the JDK's, CPython's and Go's suites exercise them.
 * Every case runs as the server's user and again as {@code nobody} (root only; the start helper
 * prepares that child), and the class runs once per way of making a child.
 */
class ProcessPipesTest {
    private static final int TEN_MB = 10 * 1024 * 1024;

    /** The server's user (null), or nobody for a root server. */
    private static ProcessRequest as(String user, String... command) {
        ProcessRequest r = ProcessRequest.of(command);
        if (user != null) {
            Privilege.assumeRoot("runs the child as " + user);
            r.user(user);
        }
        return r;
    }

    private static byte[] randomBytes(int n) {
        byte[] b = new byte[n];
        new Random(n).nextBytes(b);
        return b;
    }


    /** The descriptors a running child holds, once its loader's own files are closed again. */
    private static Map<Integer, String> childDescriptors(long pid, Set<Integer> expected) throws Exception {
        Map<Integer, String> fds = new LinkedHashMap<>();
        for (int i = 0; i < 300; i++) {
            fds.clear();
            try (Stream<Path> list = Files.list(Path.of("/proc/" + pid + "/fd"))) {
                for (Path p : (Iterable<Path>) list::iterator) {
                    try {
                        fds.put(Integer.parseInt(p.getFileName().toString()), Files.readSymbolicLink(p).toString());
                    } catch (IOException closedMeanwhile) {
                        // listed, then closed by the loader
                    }
                }
            }
            if (fds.keySet().equals(expected)) {
                break;
            }
            Thread.sleep(10);
        }
        return new java.util.TreeMap<>(fds);
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void catEchoesTenMegabytesBothWaysWithoutDeadlock(String user) throws Exception {
        byte[] data = randomBytes(TEN_MB);
        String u = user.isEmpty() ? null : user;
        try (NativeProcess p = as(u, "/bin/cat").standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE).start()) {
            ProcessOutput out = p.communicate(data);
            assertArrayEquals(data, out.standardOutput());
            assertEquals(0, out.exitStatus().shellCode());
        }
        // The same with the streams, a writer thread and a reader: neither waits for the other.
        try (NativeProcess p = as(u, "/bin/cat").standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE).start()) {
            CompletableFuture<Void> writer = CompletableFuture.runAsync(() -> {
                try (OutputStream in = p.standardInput()) {
                    in.write(data);
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            byte[] echoed = p.standardOutput().readAllBytes();
            writer.join();
            p.waitFor();
            assertArrayEquals(data, echoed);
            assertEquals(0, p.exitCode());
        }
    }

    /**
     * A communicate that runs out of time loses nothing, as Python's: the next call goes on
     * writing the first call's input and returns all the output, that read before the time-out
     * included; a process that outlives the pipes times out in the wait.
     */
    @Test
    void communicateWithATimeoutKeepsWhatItHasAndGoesOn() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo banana; sleep 1; echo pineapple >&2")
                .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE).start()) {
            assertThrows(java.util.concurrent.TimeoutException.class, () -> p.communicate(null, Duration.ofMillis(200)));
            ProcessOutput out = p.communicate(null, Duration.ofSeconds(20));
            assertEquals("banana\n", out.standardOutput(StandardCharsets.US_ASCII));
            assertEquals("pineapple\n", out.standardError(StandardCharsets.US_ASCII));
            assertEquals(0, out.exitStatus().shellCode());
        }
        // More input than the pipe holds, to a child that starts reading late.
        byte[] data = randomBytes(1 << 20);
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "sleep 1; exec cat").standardInput(Redirect.PIPE)
                .standardOutput(Redirect.PIPE).start()) {
            assertThrows(java.util.concurrent.TimeoutException.class, () -> p.communicate(data, Duration.ofMillis(100)));
            assertArrayEquals(data, p.communicate(null, Duration.ofSeconds(20)).standardOutput());
        }
        // The pipes end before the process does: the time-out is met in the wait.
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "exec 1>&- 2>&-; sleep 30")
                .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE).start()) {
            long t0 = System.nanoTime();
            assertThrows(java.util.concurrent.TimeoutException.class, () -> p.communicate(null, Duration.ofMillis(300)));
            assertTrue(System.nanoTime() - t0 < 10_000_000_000L);
            p.kill();
            assertEquals(9, p.communicate(null, Duration.ofSeconds(20)).exitStatus().signal());
        }
        try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
            assertThrows(IllegalArgumentException.class, () -> p.communicate(null, Duration.ofSeconds(-1)));
            assertEquals(0, p.communicate(null, Duration.ZERO.plusSeconds(20)).exitStatus().code());
        }
    }

    /** A child that fills both output pipes before it ends: communicate serves whichever it waits on. */
    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void fullOutputAndErrorPipesDoNotBlockCommunicate(String user) throws Exception {
        String script = "head -c 1048576 /dev/zero; head -c 2097152 /dev/zero >&2; head -c 1048576 /dev/zero; exit 4";
        try (NativeProcess p = as(user.isEmpty() ? null : user, "/bin/sh", "-c", script)
                .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE).start()) {
            ProcessOutput out = p.communicate(null);
            assertEquals(2 * 1048576, out.standardOutput().length);
            assertEquals(2097152, out.standardError().length);
            assertEquals(4, out.exitStatus().shellCode());
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void errorMergedIntoOutputPipeKeepsOrder(String user) throws Exception {
        try (NativeProcess p = as(user.isEmpty() ? null : user, "/bin/sh", "-c", "echo one; echo two >&2; echo three")
                .standardOutput(Redirect.PIPE).redirectErrorToOutput().start()) {
            assertEquals("one\ntwo\nthree\n", p.readAllOutput().standardOutput(StandardCharsets.US_ASCII));
            assertThrows(IllegalStateException.class, p::standardError, "no pipe of its own");
        }
    }

    @Test
    void errorMergedIntoAnOutputFile(@TempDir Path dir) throws Exception {
        Path log = dir.resolve("log");
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo out; echo err >&2")
                .standardOutput(Redirect.to(log)).redirectErrorToOutput().start()) {
            p.waitFor();
        }
        assertEquals("out\nerr\n", Files.readString(log));
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void threeStagePipeline(String user) throws Exception {
        String u = user.isEmpty() ? null : user;
        List<NativeProcess> stages = NativeProcess.pipeline(
                as(u, "/bin/sh", "-c", "printf 'c\\nb\\na\\nb\\n'").redirectErrorToOutput(),
                as(u, "/usr/bin/sort"),
                as(u, "/usr/bin/uniq", "-c").standardOutput(Redirect.PIPE));
        try {
            String counted = stages.get(2).readAllOutput().standardOutput(StandardCharsets.US_ASCII);
            assertEquals(List.of("1 a", "2 b", "1 c"),
                    Arrays.stream(counted.split("\n")).map(String::trim).toList());
            for (NativeProcess p : stages) {
                p.waitFor();
                assertEquals(0, p.exitCode());
            }
        } finally {
            stages.forEach(NativeProcess::close);
        }
    }

    @Test
    void pipelineRefusesStreamsItLinksAndKillsStartedStagesOnFailure() throws Exception {
        assertThrows(IllegalArgumentException.class, () -> NativeProcess.pipeline(
                ProcessRequest.of("/bin/true").standardOutput(Redirect.PIPE), ProcessRequest.of("/bin/cat")));
        assertThrows(IllegalArgumentException.class, () -> NativeProcess.pipeline(
                ProcessRequest.of("/bin/true"), ProcessRequest.of("/bin/cat").standardInput(Redirect.PIPE)));
        Map<Integer, String> before = Descriptors.own();
        assertThrows(InvalidExecutableException.class, () -> NativeProcess.pipeline(
                ProcessRequest.of("/bin/sleep", "60"), ProcessRequest.of("/no/such/stage")));
        assertEquals(List.of(), Descriptors.pipesOpenedSince(before));
        assertEquals(0, ProcessHandle.current().children().filter(ProcessHandle::isAlive).count(),
                "the first stage was left running");
    }

    /** Descriptors at 3, 7 and 1000, from a file, a channel and a pipe: exactly those and 0 to 2 in the child. */
    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void extraDescriptorsAtChosenNumbersAndNothingElse(String user, @TempDir Path dir) throws Exception {
        Path file = Files.writeString(dir.resolve("three"), "3");
        dir.toFile().setExecutable(true, false);
        file.toFile().setReadable(true, false);
        Pipe pipe = Pipe.open();
        try (FileChannel seven = FileChannel.open(dir.resolve("seven"), StandardOpenOption.CREATE, StandardOpenOption.WRITE);
                java.io.FileInputStream three = new java.io.FileInputStream(file.toFile());
                NativeProcess p = as(user.isEmpty() ? null : user, "/bin/sleep", "60")
                        .descriptor(3, three.getFD()).descriptor(7, seven).descriptor(1000, pipe.sink()).start()) {
            Map<Integer, String> fds = childDescriptors(p.pid(), Set.of(0, 1, 2, 3, 7, 1000));
            assertEquals(Set.of(0, 1, 2, 3, 7, 1000), fds.keySet());
            assertEquals(file.toRealPath().toString(), fds.get(3));
            assertEquals(dir.resolve("seven").toRealPath().toString(), fds.get(7));
            assertTrue(fds.get(1000).startsWith("pipe:"), fds.get(1000));
            assertEquals("/dev/null", fds.get(0));
            p.kill();
        } finally {
            pipe.sink().close();
            pipe.source().close();
        }
    }

    /** Output and error swapped: what the child writes to 1 arrives on the server's error pipe, and the other way. */
    @Test
    void outputAndErrorSwapped() throws Exception {
        Pipe out = Pipe.open();
        Pipe err = Pipe.open();
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo to-one; echo to-two >&2")
                .descriptor(1, err.sink()).descriptor(2, out.sink()).start()) {
            out.sink().close();
            err.sink().close();
            p.waitFor();
            assertEquals("to-two\n", new String(Channels2.readAll(out.source()), StandardCharsets.US_ASCII));
            assertEquals("to-one\n", new String(Channels2.readAll(err.source()), StandardCharsets.US_ASCII));
        } finally {
            out.source().close();
            err.source().close();
        }
    }

    /** The server's own standard streams, swapped: the child's 1 is the server's 2 and its 2 the server's 1. */
    @Test
    void serversOwnStandardStreamsSwapped() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "60")
                .descriptor(1, FileDescriptor.err).descriptor(2, FileDescriptor.out).start()) {
            Map<Integer, String> fds = childDescriptors(p.pid(), Set.of(0, 1, 2));
            assertEquals(Files.readSymbolicLink(Path.of("/proc/self/fd/2")).toString(), fds.get(1));
            assertEquals(Files.readSymbolicLink(Path.of("/proc/self/fd/1")).toString(), fds.get(2));
            p.kill();
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void newSessionAndProcessGroupAreTheChildsOwn(String user) throws Exception {
        try (NativeProcess p = as(user.isEmpty() ? null : user, "/bin/sh", "-c", "cut -d' ' -f6,5 /proc/$$/stat")
                .newSession().standardOutput(Redirect.PIPE).start()) {
            String[] ids = p.readAllOutput().standardOutput(StandardCharsets.US_ASCII).trim().split("\\s+");
            assertEquals(List.of(Long.toString(p.pid()), Long.toString(p.pid())), List.of(ids));
        }
        assertThrows(IllegalStateException.class,
                () -> ProcessRequest.of("/bin/true").processGroup(1).newSession().start());
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void replacedEnvironmentIsExactlyAsGiven(String user) throws Exception {
        Map<String, String> env = new LinkedHashMap<>();
        env.put("ZED", "last letter");
        env.put("ALPHA", "a=b");
        env.put("EMPTY", "");
        env.put("GONE", "x");
        try (NativeProcess p = as(user.isEmpty() ? null : user, "/usr/bin/env", "-0")
                .replaceEnvironment(env).removeEnvironment("GONE").environment("ADDED", "1").standardOutput(Redirect.PIPE).start()) {
            String out = p.readAllOutput().standardOutput(StandardCharsets.UTF_8);
            assertEquals(List.of("ZED=last letter", "ALPHA=a=b", "EMPTY=", "ADDED=1"), List.of(out.split("\0")));
        }
        // Nothing at all, and a bare name is then looked up along /bin:/usr/bin.
        try (NativeProcess p = ProcessRequest.of("env").replaceEnvironment(Map.of()).standardOutput(Redirect.PIPE).start()) {
            assertEquals(0, p.readAllOutput().standardOutput().length);
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void argv0IsWhatTheProgramSeesAndPsShows(String user) throws Exception {
        try (NativeProcess p = as(user.isEmpty() ? null : user, "/bin/sleep", "60").argv0("my-worker").start()) {
            byte[] cmdline = new byte[0];
            for (int i = 0; i < 300 && !new String(cmdline, StandardCharsets.US_ASCII).startsWith("my-worker"); i++) {
                cmdline = Files.readAllBytes(Path.of("/proc/" + p.pid() + "/cmdline"));
                Thread.sleep(10);
            }
            assertEquals("my-worker\u000060\u0000", new String(cmdline, StandardCharsets.US_ASCII));
            assertTrue(Files.readSymbolicLink(Path.of("/proc/" + p.pid() + "/exe")).toString().endsWith("sleep"));
            p.kill();
        }
    }

    /** A start that fails, at any step, closes every pipe it made: the server's table is as before. */
    @ParameterizedTest
    @ValueSource(strings = {"executable", "user", "descriptor", "directory"})
    void failedStartLeavesNoDescriptor(String what, @TempDir Path dir) throws Exception {
        ProcessRequest r = ProcessRequest.of(what.equals("executable") ? "/no/such/program" : "/bin/true")
                .standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE).standardError(Redirect.PIPE);
        Class<? extends NativeProcessException> expected = InvalidExecutableException.class;
        if (what.equals("user")) {
            r.user("no-such-user-here");
            expected = InvalidUsernameException.class;
        } else if (what.equals("descriptor")) {
            r.descriptor(5, FileDescriptor.out).descriptor(1 << 20, FileDescriptor.out);
            expected = InvalidFileException.class;
        } else if (what.equals("directory")) {
            r.directory(dir.resolve("missing"));
            expected = tolvane.management.nativ.process.exception.InvalidDirectoryException.class;
        }
        // Once first: what is made once and kept (the start helper's in-memory file) is then open
        // before the count.
        assertThrows(expected, r::start);
        Map<Integer, String> before = Descriptors.own();
        NativeProcessException e = assertThrows(expected, r::start);
        assertEquals(List.of(), Descriptors.pipesOpenedSince(before), e.getMessage());
    }

    /**
     * Every way an end can be closed leaves nothing open: never asked for, by its stream, by its
     * channel, with both made, by communicate, by the process's close only.
     */
    @Test
    void startedProcessesLeaveNoDescriptorWhateverWasAskedOfTheirPipes() throws Exception {
        ProcessRequest r = ProcessRequest.of("/bin/sh", "-c", "echo out; echo err >&2; cat")
                .standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE).standardError(Redirect.PIPE);
        try (NativeProcess warm = r.start()) {
            warm.communicate(new byte[] {'x'});
        }
        Map<Integer, String> before = Descriptors.own();
        for (int i = 0; i < 60; i++) {
            try (NativeProcess p = r.start()) {
                switch (i % 5) {
                    case 0 -> p.standardInput().close();
                    case 1 -> {
                        p.standardInputChannel().close();
                        assertEquals("out\n", new String(p.standardOutput().readAllBytes(), StandardCharsets.US_ASCII));
                    }
                    case 2 -> {
                        p.standardInput().write('x');
                        p.standardInputChannel().close();
                        p.standardErrorChannel().configureBlocking(false);
                        p.standardOutput().close();
                    }
                    case 3 -> assertEquals("x", new String(p.communicate(new byte[] {'x'}).standardOutput(),
                            StandardCharsets.US_ASCII).substring(4));
                    default -> { }  // nothing asked: the process's close closes the bare ends
                }
                if (i % 5 != 3) {
                    p.standardInput().close();
                }
                assertTrue(p.waitFor(Duration.ofSeconds(10)));
            }
        }
        assertEquals(List.of(), Descriptors.pipesOpenedSince(before));
    }

    /**
     * Every pipe end the server holds is close-on-exec: programs that other threads start
     * meanwhile (by this library, the JDK or other native code) must not inherit them. The
     * server's ends of a running child's pipes, and both ends of a pipeline's link.
     */
    @Test
    void theServersPipeEndsAreCloseOnExec() throws Exception {
        Map<Integer, String> before = Descriptors.own();
        try (NativeProcess p = ProcessRequest.of("/bin/cat").standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE)
                .standardError(Redirect.PIPE).start()) {
            List<String> ends = Descriptors.pipesOpenedSince(before);
            assertEquals(3, ends.size(), ends.toString());
            for (String end : ends) {
                assertTrue(closeOnExec(Integer.parseInt(end.substring(0, end.indexOf(' ')))), end);
            }
            p.standardInput().close();
            assertTrue(p.waitFor(Duration.ofSeconds(10)));
        }
        int[] link = ProcessPipes.openLink();
        try {
            assertTrue(closeOnExec(link[0]) && closeOnExec(link[1]), "a pipeline's link");
        } finally {
            ProcessPipes.closeDescriptors(link);
        }
    }

    /** Whether the descriptor's flags in /proc/self/fdinfo have O_CLOEXEC (octal 02000000). */
    private static boolean closeOnExec(int fd) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/fdinfo/" + fd))) {
            if (line.startsWith("flags:")) {
                return (Long.parseLong(line.substring(6).trim(), 8) & 02000000) != 0;
            }
        }
        throw new IOException("no flags in /proc/self/fdinfo/" + fd);
    }

    @Test
    void detachedStartRefusesPipesButTakesDescriptors(@TempDir Path dir) throws Exception {
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> ProcessRequest.of("/bin/true").standardOutput(Redirect.PIPE).detached().start());
        assertTrue(e.getMessage().contains("detached process cannot have pipes"), e.getMessage());
        Path out = dir.resolve("out");
        try (FileChannel ch = FileChannel.open(out, StandardOpenOption.CREATE, StandardOpenOption.WRITE);
                NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo detached >&9").descriptor(9, ch)
                        .detached().start()) {
            assertTrue(p.pid() > 0);
            for (int i = 0; i < 500 && Files.size(out) == 0; i++) {
                Thread.sleep(10);
            }
        }
        assertEquals("detached\n", Files.readString(out));
    }

    /** The end is known when the child ends, though a grandchild still holds its output pipe open. */
    @Test
    void endIsKnownWhilePipesAreHeldOpen() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "sleep 30 & exit 3").standardOutput(Redirect.PIPE)
                .standardError(Redirect.PIPE).newSession().start()) {
            assertTrue(p.waitFor(Duration.ofSeconds(10)));
            assertEquals(3, p.exitCode());
            assertTrue(p.standardOutputChannel().isOpen());
            // The sleeping grandchild is in the child's new group.
            p.stop(Duration.ZERO, true);
        }
    }

    /** The server's ends are selectable: one selector serves both output pipes. */
    @Test
    void channelsAreSelectable() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo out; echo err >&2")
                .standardOutput(Redirect.PIPE).standardError(Redirect.PIPE).start();
                Selector selector = Selector.open()) {
            Map<Object, ByteArrayOutputStream> got = new LinkedHashMap<>();
            for (Pipe.SourceChannel ch : List.of(p.standardOutputChannel(), p.standardErrorChannel())) {
                ch.configureBlocking(false);
                ch.register(selector, SelectionKey.OP_READ);
                got.put(ch, new ByteArrayOutputStream());
            }
            ByteBuffer buffer = ByteBuffer.allocate(256);
            int open = 2;
            while (open > 0) {
                selector.select();
                for (SelectionKey key : selector.selectedKeys()) {
                    buffer.clear();
                    int n = ((Pipe.SourceChannel) key.channel()).read(buffer);
                    if (n < 0) {
                        key.cancel();
                        open--;
                    } else {
                        got.get(key.channel()).write(buffer.array(), 0, n);
                    }
                }
                selector.selectedKeys().clear();
            }
            List<String> texts = new ArrayList<>();
            got.values().forEach(b -> texts.add(b.toString(StandardCharsets.US_ASCII)));
            assertEquals(List.of("out\n", "err\n"), texts);
        }
    }

    /**
     * A stream and the channel of one end are one end: closed through either, the other reads
     * nothing more, even once another file holds the number the end had.
     */
    @ParameterizedTest
    @ValueSource(strings = {"stream", "channel"})
    void streamAndChannelOfOneEndCloseOnce(String closedBy, @TempDir Path dir) throws Exception {
        NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo one; exec sleep 30").standardOutput(Redirect.PIPE)
                .start();
        try {
            InputStream in = p.standardOutput();
            Pipe.SourceChannel ch = p.standardOutputChannel();
            assertEquals('o', in.read());
            if (closedBy.equals("stream")) {
                in.close();
            } else {
                ch.close();
            }
            assertTrue(!ch.isOpen());
            Path secret = Files.write(dir.resolve("secret"), "secret".getBytes(StandardCharsets.US_ASCII));
            List<InputStream> others = new ArrayList<>();
            try {
                for (int i = 0; i < 8; i++) {
                    others.add(Files.newInputStream(secret));
                }
                assertThrows(IOException.class, in::read);
                assertThrows(IOException.class, () -> ch.read(ByteBuffer.allocate(8)));
            } finally {
                for (InputStream o : others) {
                    o.close();
                }
            }
            in.close();
        } finally {
            p.kill();
            p.waitFor();
            p.close();
        }
    }

    /**
     * The streams are the JDK's kind: an interrupt does not close them, and what a file stream does
     * by seeking (skip, transfer, read all) works on a pipe.
     */
    @Test
    void streamsReadLikeTheJdksProcessStreams() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "read line; echo \"$line, and more\"")
                .standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE).start()) {
            Thread.currentThread().interrupt();
            try {
                p.standardInput().write("hello\n".getBytes(StandardCharsets.US_ASCII));
                assertEquals(6, p.standardOutput().skip(6));
            } finally {
                assertTrue(Thread.interrupted());
            }
            ByteArrayOutputStream rest = new ByteArrayOutputStream();
            assertEquals(10, p.standardOutput().transferTo(rest));
            assertEquals(" and more\n", rest.toString(StandardCharsets.US_ASCII));
            assertArrayEquals(new byte[0], p.standardOutput().readAllBytes());
            assertEquals(0, p.standardOutput().skip(5));
            p.waitFor();
        }
    }

    /** Without pipes, communicate only waits; input for a standard input that is no pipe is refused every time. */
    @Test
    void communicateWithoutPipesWaitsAndRefusesInput() throws Exception {
        for (int i = 0; i < 2; i++) {
            try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "exit 4").start()) {
                ProcessOutput out = p.communicate(null, Duration.ofSeconds(20));
                assertEquals(4, out.exitStatus().code());
                assertEquals(0, out.standardOutput().length + out.standardError().length);
            }
            try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
                assertThrows(IllegalStateException.class, () -> p.communicate(new byte[] {1}));
                p.waitFor();
            }
        }
    }

    @Test
    void settersRefuseWhatCannotWork() {
        ProcessRequest r = ProcessRequest.of("/bin/true");
        assertThrows(IllegalArgumentException.class, () -> r.standardOutput(Redirect.from(Path.of("x"))));
        assertThrows(IllegalArgumentException.class, () -> r.standardError(Redirect.from(Path.of("x"))));
        assertThrows(IllegalArgumentException.class, () -> r.standardInput(Redirect.appendTo(Path.of("x"))));
        assertThrows(NullPointerException.class, () -> r.standardOutput(null));
        assertThrows(IllegalArgumentException.class, () -> r.descriptor(-1, FileDescriptor.out));
        assertThrows(IllegalArgumentException.class, () -> r.descriptor(3, new FileDescriptor()));
        assertThrows(IllegalArgumentException.class, () -> r.environment(Map.of("A=B", "c")));
        assertThrows(IllegalArgumentException.class, () -> r.replaceEnvironment(Map.of("A=B", "c")));
        assertThrows(IllegalArgumentException.class, () -> r.argv0("a\0b"));
    }

    @Test
    void aChannelClosedBeforeTheStartIsRefusedNotItsOldNumber(@TempDir Path dir) throws Exception {
        // A closed channel still knows the number it had; by the start another file may hold it.
        Pipe pipe = Pipe.open();
        ProcessRequest r = ProcessRequest.of("/bin/true").descriptor(5, pipe.sink());
        pipe.sink().close();
        pipe.source().close();
        try (FileChannel other = FileChannel.open(dir.resolve("secret"), StandardOpenOption.CREATE,
                StandardOpenOption.WRITE)) {
            assertTrue(other.isOpen());
            assertThrows(IllegalArgumentException.class, r::start);
            assertThrows(IllegalArgumentException.class, () -> ProcessRequest.of("/bin/true").descriptor(5, pipe.sink()));
        }
    }

    /** Reads a channel to its end. */
    private static final class Channels2 {
        static byte[] readAll(Pipe.SourceChannel ch) throws IOException {
            try (InputStream in = java.nio.channels.Channels.newInputStream(ch)) {
                return in.readAllBytes();
            }
        }
    }
}
