package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.ProcessHasExitedException;

/** The public process API and its guarantees, with real processes and real threads. */
class NativeProcessTest {

    private static NativeProcess sleeper() throws Exception {
        return ProcessRequest.of("/bin/sleep", "60").start();
    }

    @Test
    void startWithAttributesWaitAndExitCode(@TempDir Path dir) throws Exception {
        Path out = dir.resolve("out.txt");
        Files.writeString(out, "old content\n");
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo \"$GREETING from $(pwd)\"; exit 3")
                .environment("GREETING", "hello")
                .directory(dir)
                .standardOutput(Redirect.to(out))
                .umask(077)
                .start()) {
            p.waitFor();
            assertFalse(p.isRunning());
            assertEquals(3, p.exitCode());
        }
        assertEquals("hello from " + dir.toRealPath() + "\n", Files.readString(out));
    }

    @Test
    void failedStartIsTypedAndAdoptionAndSelfFollowTheirRules() throws Exception {
        assertThrows(InvalidExecutableException.class, () -> ProcessRequest.of("/nonexistent/tool").start());
        try (NativeProcess child = sleeper(); NativeProcess adopted = NativeProcess.adopt(child.pid())) {
            assertTrue(adopted.isRunning());
            adopted.kill();
            child.waitFor();
            assertEquals(128 + 9, child.exitCode());
            assertEquals(ExitStatus.killed(9, false), child.exitStatus().orElseThrow());
            assertTrue(adopted.waitFor(10, TimeUnit.SECONDS));
        }
        assertThrows(ProcessHasExitedException.class, () -> NativeProcess.adopt(Integer.MAX_VALUE - 1));
        try (NativeProcess self = NativeProcess.current()) {
            assertEquals(ProcessHandle.current().pid(), self.pid());
            assertTrue(self.isRunning());
            assertThrows(IllegalStateException.class, self::waitFor);
        }
    }

    @Test
    void closedObjectRefusesWaitsAndSignalsButAnswersQueriesAndCloseIsIdempotent() throws Exception {
        NativeProcess p = sleeper();
        long started = p.startTime();
        p.kill();
        p.waitFor();
        p.close();
        p.close();
        List<Consumer<NativeProcess>> calls = List.of(
                q -> call(q::waitFor), q -> call(() -> q.waitFor(1, TimeUnit.SECONDS)),
                q -> call(() -> q.waitFor(Duration.ZERO)), q -> call(q::onExit), q -> call(q::stop),
                q -> call(q::kill), q -> call(q::requestThreadDump), q -> call(q::standardOutput));
        for (Consumer<NativeProcess> c : calls) {
            IllegalStateException e = assertThrows(IllegalStateException.class, () -> c.accept(p));
            assertTrue(e.getMessage().contains("closed"), e.getMessage());
        }
        assertTrue(p.pid() > 0);
        assertFalse(p.isRunning());
        assertEquals(Optional.of(ExitStatus.killed(9, false)), p.exitStatus());
        assertEquals(137, p.exitCode());
        assertEquals(started, p.startTime());
        assertTrue(p.toString().contains("killed by SIGKILL"), p.toString());
    }

    @Test
    void closeWhileAnotherThreadWaitsLetsTheWaiterSeeTheEnd() throws Exception {
        NativeProcess p = sleeper();
        long pid = p.pid();
        CountDownLatch waiting = new CountDownLatch(1);
        ExecutorService pool = Executors.newSingleThreadExecutor();
        Future<Integer> waiter = pool.submit(() -> {
            waiting.countDown();
            p.waitFor();
            return 0;
        });
        waiting.await();
        Thread.sleep(200);  // the waiter is inside its wait
        p.close();
        assertFalse(waiter.isDone(), "closing ended the wait of another thread");
        ProcessHandle.of(pid).orElseThrow().destroyForcibly();
        assertEquals(0, waiter.get(30, TimeUnit.SECONDS));
        pool.shutdown();
    }

    @Test
    void manyThreadsRacingCloseNeverReachAReleasedRecord() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(8);
        AtomicInteger refused = new AtomicInteger();
        for (int round = 0; round < 20; round++) {
            NativeProcess p = sleeper();
            CountDownLatch go = new CountDownLatch(1);
            List<Future<?>> calls = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                calls.add(pool.submit(() -> {
                    go.await();
                    for (int i = 0; i < 200; i++) {
                        try {
                            p.isRunning();  // answered after close() too
                            p.waitFor(Duration.ZERO);  // refused after close()
                        } catch (IllegalStateException closed) {
                            refused.incrementAndGet();
                            return null;
                        }
                    }
                    return null;
                }));
            }
            go.countDown();
            p.kill();
            p.close();
            for (Future<?> f : calls) {
                f.get(30, TimeUnit.SECONDS);
            }
            ProcessHandle.of(p.pid()).ifPresent(h -> h.onExit().join());
        }
        pool.shutdown();
        // Every call either ran on a live record or was refused; none reached
        // a released one (that would have crashed the JVM running this test).
        assertTrue(refused.get() > 0, "the race was never lost: the test did not race");
    }

    /**
     * Threads waiting on one child at once all see its one status, which stays: it is collected
     * once, by whichever comes first, and never again (a second collection finds no child and
     * would leave a status not known, or take another child's).
     */
    @Test
    void threadsWaitingOnOneChildAllGetItsOneStatus() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(6);
        try {
            for (int round = 0; round < 30; round++) {
                NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "sleep 0.05; exit 7").start();
                CountDownLatch go = new CountDownLatch(1);
                List<Future<ExitStatus>> waits = new ArrayList<>();
                for (int t = 0; t < 6; t++) {
                    waits.add(pool.submit(() -> {
                        go.await();
                        p.waitFor();
                        return p.exitStatus().orElseThrow();
                    }));
                }
                go.countDown();
                for (Future<ExitStatus> w : waits) {
                    assertEquals(ExitStatus.exited(7), w.get(30, TimeUnit.SECONDS), "round " + round);
                }
                Thread.sleep(5);  // the reaper's own look comes after the waiters'
                assertEquals(7, p.exitCode(), "round " + round);
                assertEquals(ExitStatus.exited(7), p.exitStatus().orElseThrow(), "round " + round);
                p.close();
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /** How many process descriptors this JVM holds. */
    private static long processDescriptors() throws Exception {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.filter(fd -> {
                try {
                    return Files.readSymbolicLink(fd).toString().contains("pidfd");
                } catch (java.io.IOException | UnsupportedOperationException gone) {
                    return false;
                }
            }).count();
        }
    }

    @Test
    void anUnreachableAdoptedObjectLetsGoOfItsDescriptor() throws Exception {
        Process jdkChild = new ProcessBuilder("/bin/sleep", "60").start();
        try {
            long before = processDescriptors();
            adoptAndForget(jdkChild.pid());
            assertEquals(before + 1, processDescriptors());
            for (int i = 0; i < 100 && processDescriptors() > before; i++) {
                System.gc();
                Thread.sleep(50);
            }
            assertEquals(before, processDescriptors(), "the cleaner closed the descriptor");
        } finally {
            jdkChild.destroyForcibly().waitFor();
        }
    }

    private static void adoptAndForget(long pid) throws Exception {
        NativeProcess.adopt(pid).isRunning();
    }

    static Stream<Arguments> invalidRequests() {
        return Stream.of(
                Arguments.of("empty executable", (Runnable) () -> ProcessRequest.of("")),
                Arguments.of("NUL in an argument", (Runnable) () -> ProcessRequest.of("/bin/true").argument("a\0b")),
                Arguments.of("environment entry without a name",
                        (Runnable) () -> ProcessRequest.of("/bin/true").environment("", "x")),
                Arguments.of("environment name with '='",
                        (Runnable) () -> ProcessRequest.of("/bin/true").environment("A=B", "x")),
                Arguments.of("environment removal without a name",
                        (Runnable) () -> ProcessRequest.of("/bin/true").removeEnvironment("")),
                Arguments.of("priority below 0 other than INHERIT_PRIORITY",
                        (Runnable) () -> ProcessRequest.of("/bin/true").priority(-2)),
                Arguments.of("priority above 39", (Runnable) () -> ProcessRequest.of("/bin/true").priority(40)),
                Arguments.of("umask above 0777", (Runnable) () -> ProcessRequest.of("/bin/true").umask(01000)),
                Arguments.of("empty user", (Runnable) () -> ProcessRequest.of("/bin/true").user("")),
                Arguments.of("process group 0", (Runnable) () -> ProcessRequest.of("/bin/true").processGroup(0)),
                Arguments.of("redirect name with the marker",
                        (Runnable) () -> ProcessRequest.of("/bin/true").standardInput(Redirect.from(Path.of("!in")))),
                Arguments.of("a file to write as standard input",
                        (Runnable) () -> ProcessRequest.of("/bin/true").standardInput(Redirect.to(Path.of("in")))),
                Arguments.of("a file to read as standard output",
                        (Runnable) () -> ProcessRequest.of("/bin/true").standardOutput(Redirect.from(Path.of("out")))),
                Arguments.of("negative start time-out",
                        (Runnable) () -> ProcessRequest.of("/bin/true").startTimeout(Duration.ofSeconds(-1))),
                Arguments.of("negative output limit", (Runnable) () -> ProcessRequest.of("/bin/true").outputLimit(-1)),
                Arguments.of("adopting id 0", (Runnable) () -> call(() -> NativeProcess.adopt(0))),
                Arguments.of("negative time-out", (Runnable) () -> call(() -> {
                    try (NativeProcess self = NativeProcess.current()) {
                        self.waitFor(-1, TimeUnit.SECONDS);
                    }
                })));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("invalidRequests")
    void invalidInputIsRefusedBeforeTheNativeCall(String name, Runnable request) {
        assertThrows(IllegalArgumentException.class, request::run);
    }

    @Test
    void currentProcessIdentityAndEnvironment() throws Exception {
        assertEquals(System.getProperty("user.name"), CurrentProcess.user());
        assertEquals(Path.of(System.getProperty("user.home")), CurrentProcess.homeDirectory());
        assertTrue(CurrentProcess.isPosixThreading());
        assertEquals(System.getenv("PATH"), CurrentProcess.getenv("PATH"));
        assertTrue(CurrentProcess.environment().contains("PATH=" + System.getenv("PATH")));
        assertThrows(IllegalArgumentException.class, () -> CurrentProcess.getenv(""));
    }

    interface ThrowingCall {
        void run() throws Exception;
    }

    private static void call(ThrowingCall c) {
        try {
            c.run();
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }
}
