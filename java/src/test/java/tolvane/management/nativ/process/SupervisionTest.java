package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import tolvane.management.nativ.process.exception.InvalidDirectoryException;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.InvalidFileException;
import tolvane.management.nativ.process.exception.InvalidGroupException;
import tolvane.management.nativ.process.exception.InvalidProcessGroupException;
import tolvane.management.nativ.process.exception.InvalidUsernameException;
import tolvane.management.nativ.process.exception.ProcessHasExitedException;
import tolvane.management.nativ.process.exception.ExitStatusNotKnownException;
import tolvane.testing.ChildJvm;
import tolvane.testing.Privilege;
import tolvane.testing.ProcessHooks;
import tolvane.testing.RecordingHandler;

/** The reaper, waits, exit statuses and signals of the public API, with real processes. */
class SupervisionTest {
    private static NativeProcess run(String... command) throws Exception {
        return ProcessRequest.of(command).start();
    }

    /** The state letter of /proc/<pid>/stat, or 0 once the id is gone. */
    private static char state(long pid) {
        try {
            String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
            return stat.charAt(stat.lastIndexOf(')') + 2);
        } catch (java.io.IOException gone) {
            return 0;
        }
    }

    @Test
    void aChildIsCollectedWhenItEndsWhetherClosedOrForgotten() throws Exception {
        NativeProcess closed = run("/bin/sleep", "0.3");
        long closedPid = closed.pid();
        closed.close();
        long forgottenPid = run("/bin/sleep", "0.3").pid();
        for (long pid : new long[] {closedPid, forgottenPid}) {
            for (int i = 0; i < 100 && state(pid) != 0; i++) {
                Thread.sleep(50);
            }
            assertEquals(0, state(pid), "pid " + pid + " is left as " + state(pid));
        }
    }

    @Test
    void aChildWhoseWaitsGaveUpIsStillCollectedAtItsEnd() throws Exception {
        // A waiter watches the child itself while it waits; one that gives up (time-out or
        // interrupt) must leave the child to the reaper again, or its end would go unseen.
        try (NativeProcess timedOut = run("/bin/sleep", "0.3"); NativeProcess interrupted = run("/bin/sleep", "0.3")) {
            assertFalse(timedOut.waitFor(Duration.ofMillis(30)));
            Thread.currentThread().interrupt();
            assertThrows(InterruptedException.class, interrupted::waitFor);
            for (NativeProcess p : List.of(timedOut, interrupted)) {
                for (int i = 0; i < 100 && p.isRunning(); i++) {
                    Thread.sleep(50);
                }
                assertFalse(p.isRunning(), p.toString());
                assertEquals(0, p.exitCode());
                assertEquals(0, state(p.pid()), "pid " + p.pid() + " is left as " + state(p.pid()));
            }
        }
    }

    @Test
    void theChildHasTheServersNiceValueMaskAndProcessGroupByDefault(@org.junit.jupiter.api.io.TempDir Path dir)
            throws Exception {
        Path out = dir.resolve("out");
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "umask; cut -d' ' -f5,19 /proc/$$/stat")
                .standardOutput(ProcessRequest.Redirect.to(out)).start()) {
            p.waitFor();
            assertEquals(0, p.exitCode());
        }
        String mask = Files.readAllLines(Path.of("/proc/self/status")).stream().filter(l -> l.startsWith("Umask:"))
                .findFirst().orElseThrow().substring(6).trim();
        String self = Files.readString(Path.of("/proc/self/stat"));
        String[] fields = self.substring(self.lastIndexOf(')') + 2).split(" ");
        // Fields 5 and 19 of the line: the process group and the nice value.
        assertEquals(List.of(mask, fields[2] + " " + fields[16]), Files.readAllLines(out));
    }

    @Test
    void waitsWakeAtTheEndAndAnswerTrueWhenItCameInTime() throws Exception {
        try (NativeProcess p = run("/bin/sleep", "60")) {
            Thread.sleep(100);
            long killed = System.nanoTime();
            ProcessHandle.of(p.pid()).orElseThrow().destroyForcibly();
            p.waitFor();
            long late = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - killed);
            assertTrue(late < 50, "waitFor returned " + late + " ms after the end");
        }
        try (NativeProcess p = run("/bin/sleep", "0.1")) {
            long t0 = System.nanoTime();
            assertTrue(p.waitFor(Duration.ofSeconds(1)));
            assertTrue(System.nanoTime() - t0 < TimeUnit.MILLISECONDS.toNanos(900), "returned at the end, not the time-out");
            assertTrue(p.waitFor(Duration.ZERO), "a zero wait on an ended process");
            assertTrue(p.waitFor(0, TimeUnit.SECONDS));
            assertTrue(p.onExit().get(1, TimeUnit.SECONDS) == p);
        }
        try (NativeProcess p = run("/bin/sleep", "60")) {
            assertFalse(p.waitFor(Duration.ofMillis(100)));
            assertFalse(p.waitFor(Duration.ZERO));
            p.kill();
        }
    }

    @Test
    void anInterruptEndsAWait() throws Exception {
        try (NativeProcess p = run("/bin/sleep", "60")) {
            ExecutorService pool = Executors.newFixedThreadPool(2);
            List<Executable> waits = List.of(p::waitFor, () -> p.waitFor(Duration.ofSeconds(6)));
            for (Executable w : waits) {
                AtomicReference<Thread> waiter = new AtomicReference<>();
                Future<Throwable> outcome = pool.submit(() -> {
                    waiter.set(Thread.currentThread());
                    try {
                        w.execute();
                        return null;
                    } catch (Throwable t) {
                        return t;
                    }
                });
                Thread.sleep(200);
                long t0 = System.nanoTime();
                waiter.get().interrupt();
                Throwable t = outcome.get(2, TimeUnit.SECONDS);
                assertTrue(t instanceof InterruptedException, String.valueOf(t));
                assertTrue(System.nanoTime() - t0 < TimeUnit.SECONDS.toNanos(1));
            }
            pool.shutdown();
            assertTrue(p.isRunning());
            p.kill();
        }
    }

    @Test
    void exitCodeAndSignalAreToldApart() throws Exception {
        try (NativeProcess exit9 = run("/bin/sh", "-c", "exit 9"); NativeProcess killed = run("/bin/sleep", "60")) {
            killed.kill();
            exit9.waitFor();
            killed.waitFor();
            assertEquals(ExitStatus.exited(9), exit9.exitStatus().orElseThrow());
            assertEquals(ExitStatus.killed(9, false), killed.exitStatus().orElseThrow());
            assertNotEquals(exit9.exitStatus(), killed.exitStatus());
            assertEquals(9, exit9.exitStatus().orElseThrow().code());
            assertEquals(9, killed.exitStatus().orElseThrow().signal());
            // exitCode() is the shell's and the JDK's: the code, or 128 + the signal's number.
            assertEquals(9, exit9.exitCode());
            assertEquals(137, killed.exitCode());
            assertFalse(killed.signal(15), "nothing is sent to an ended process");
        }
        try (NativeProcess running = run("/bin/sleep", "60")) {
            assertTrue(running.exitStatus().isEmpty());
            assertThrows(IllegalThreadStateException.class, running::exitCode);
            assertTrue(running.stop(Duration.ofSeconds(5)));
            assertEquals(ExitStatus.killed(15, false), running.exitStatus().orElseThrow());
        }
    }

    @Test
    void stopWithAGraceEndsAProcessGroupThatIgnoresSigterm(@org.junit.jupiter.api.io.TempDir Path dir) throws Exception {
        Path member = dir.resolve("member.pid");
        String script = "trap '' TERM; /bin/sleep 60 & echo $! > " + member + "; wait";
        try (NativeProcess plain = run("/bin/sleep", "60")) {
            assertThrows(IllegalStateException.class, () -> plain.stop(Duration.ZERO, true), "not a group leader");
            // A grace it cannot use is refused before anything is sent.
            assertThrows(IllegalArgumentException.class, () -> plain.stop(Duration.ofMillis(-1)));
            Thread.sleep(100);
            assertTrue(plain.isRunning(), "a refused stop sent a signal");
            plain.kill();
        }
        try (NativeProcess leader = ProcessRequest.of("/bin/sh", "-c", script).newProcessGroup().start()) {
            for (int i = 0; i < 100 && (!Files.exists(member) || Files.readString(member).isBlank()); i++) {
                Thread.sleep(20);
            }
            long memberPid = Long.parseLong(Files.readString(member).trim());
            long t0 = System.nanoTime();
            assertFalse(leader.stop(Duration.ofMillis(300), true), "SIGTERM is ignored: the grace runs out");
            assertTrue(System.nanoTime() - t0 >= TimeUnit.MILLISECONDS.toNanos(300));
            assertEquals(ExitStatus.killed(9, false), leader.exitStatus().orElseThrow());
            // The member got SIGTERM (sleep does not ignore it); gone, or a zombie of init.
            for (int i = 0; i < 100 && state(memberPid) != 0 && state(memberPid) != 'Z'; i++) {
                Thread.sleep(20);
            }
            char st = state(memberPid);
            assertTrue(st == 0 || st == 'Z', "member of the group is " + st);
        }
    }

    /** A lone child that ignores SIGTERM is ended by SIGKILL once the grace has run out. */
    @Test
    void stopWithAGraceKillsALoneChildThatIgnoresSigterm() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done")
                .standardOutput(ProcessRequest.Redirect.PIPE).start()) {
            assertEquals("ready\n", new String(p.standardOutput().readNBytes(6), java.nio.charset.StandardCharsets.US_ASCII));
            long t0 = System.nanoTime();
            try {
                boolean ended = org.junit.jupiter.api.Assertions.assertTimeoutPreemptively(Duration.ofSeconds(20),
                        () -> p.stop(Duration.ofMillis(300)), "the stop did not end the child");
                assertFalse(ended, "SIGTERM is ignored: the grace runs out");
                assertTrue(System.nanoTime() - t0 >= TimeUnit.MILLISECONDS.toNanos(300));
                assertEquals(ExitStatus.killed(9, false), p.exitStatus().orElseThrow());
            } finally {
                p.kill();
            }
        }
    }

    @Test
    void aStatusNotKnownNeverReadsAsSuccess() throws Exception {
        assertEquals(0, ProcessHooks.ignoreChildSignal(true));
        try (NativeProcess p = run("/bin/true")) {
            p.waitFor();
            ExitStatus s = p.exitStatus().orElseThrow();
            assertEquals(ExitStatus.Kind.NOT_KNOWN, s.kind());
            assertEquals(ExitStatus.Unknown.COLLECTED_ELSEWHERE, s.whyNotKnown());
            assertFalse(s.isSuccess());
            ExitStatusNotKnownException e = assertThrows(ExitStatusNotKnownException.class, p::exitCode);
            assertTrue(e.getMessage().contains("pid " + p.pid()), e.getMessage());
            assertEquals(ExitStatus.Unknown.COLLECTED_ELSEWHERE, e.reason());
        } finally {
            assertEquals(0, ProcessHooks.ignoreChildSignal(false));
        }
        try (NativeProcess detached = ProcessRequest.of("/bin/sleep", "0.2").detached().start()) {
            detached.waitFor();
            assertEquals(ExitStatus.notKnown(ExitStatus.Unknown.DETACHED), detached.exitStatus().orElseThrow());
            assertEquals(ExitStatus.Unknown.DETACHED,
                    assertThrows(ExitStatusNotKnownException.class, detached::exitCode).reason());
        }
        Process jdkChild = new ProcessBuilder("/bin/sleep", "60").start();
        try (NativeProcess adopted = NativeProcess.adopt(jdkChild.pid())) {
            long start = adopted.startTime();
            assertThrows(ProcessHasExitedException.class,
                    () -> NativeProcess.adopt(jdkChild.pid(), start + 1));
            NativeProcess.adopt(jdkChild.pid(), start).close();
            jdkChild.destroyForcibly().waitFor();
            assertTrue(adopted.waitFor(Duration.ofSeconds(5)));
            assertFalse(adopted.isRunning());
            assertEquals(ExitStatus.notKnown(ExitStatus.Unknown.NOT_A_CHILD), adopted.exitStatus().orElseThrow());
            assertFalse(adopted.signal(9));
            adopted.kill();
        }
    }

    @Test
    void theCurrentProcessRefusesToBeEndedOrWaitedFor() throws Exception {
        try (NativeProcess self = NativeProcess.current()) {
            assertTrue(self.isRunning());
            assertEquals(ProcessHandle.current(), self.toHandle());
            List<Executable> refused = List.of(self::kill, self::stop, self::waitFor, () -> self.waitFor(Duration.ZERO),
                    self::onExit, () -> self.signal(15), () -> self.stop(Duration.ZERO));
            for (Executable call : refused) {
                assertThrows(IllegalStateException.class, call);
            }
        }
        assertTrue(NativeProcess.adopt(ProcessHandle.current().pid()).isRunning());
    }

    @Test
    void onExitCompletesForTenThousandChildrenFromEightThreadsWithOneReaper() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeFalse("fork".equals(System.getenv("__JNI_PROCESS_LAUNCH")),
                "10,000 forks of a JVM take minutes; the reaper is the same whatever makes the child");
        ExecutorService pool = Executors.newFixedThreadPool(8);
        List<Future<List<CompletableFuture<NativeProcess>>>> parts = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            parts.add(pool.submit(() -> {
                List<CompletableFuture<NativeProcess>> exits = new ArrayList<>();
                for (int i = 0; i < 1250; i++) {
                    exits.add(run("/bin/true").onExit());
                }
                return exits;
            }));
        }
        List<CompletableFuture<NativeProcess>> all = new ArrayList<>();
        for (Future<List<CompletableFuture<NativeProcess>>> f : parts) {
            all.addAll(f.get(10, TimeUnit.MINUTES));
        }
        pool.shutdown();
        CompletableFuture.allOf(all.toArray(new CompletableFuture<?>[0])).get(60, TimeUnit.SECONDS);
        assertEquals(10_000, all.size());
        for (CompletableFuture<NativeProcess> f : all) {
            try (NativeProcess p = f.join()) {
                assertTrue(p.exitStatus().orElseThrow().isSuccess());
            }
        }
        long reapers = Thread.getAllStackTraces().keySet().stream()
                .filter(th -> th.getName().equals("tolvane-process-reaper")).count();
        assertEquals(1, reapers);
    }

    /**
     * A fleet killed at once: every onExit action runs, on a thread of the common pool (never the
     * reaper's), and one action that blocks holds back none of the others.
     */
    @Test
    void onExitActionsOfAFleetKilledAtOnceRunInThePoolAndASlowOneHoldsBackNoOther() throws Exception {
        int n = 500;
        List<NativeProcess> fleet = new ArrayList<>();
        java.util.concurrent.CountDownLatch slowRuns = new java.util.concurrent.CountDownLatch(1);
        java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        java.util.concurrent.CountDownLatch others = new java.util.concurrent.CountDownLatch(n - 1);
        java.util.Set<String> threads = java.util.concurrent.ConcurrentHashMap.newKeySet();
        try {
            for (int i = 0; i < n; i++) {
                NativeProcess p = run("/bin/sleep", "60");
                fleet.add(p);
                boolean slow = i == 0;
                p.onExit().thenRun(() -> {
                    threads.add(Thread.currentThread().getName());
                    if (slow) {
                        slowRuns.countDown();
                        try {
                            release.await(30, TimeUnit.SECONDS);
                        } catch (InterruptedException e) {
                            Thread.currentThread().interrupt();
                        }
                    } else {
                        others.countDown();
                    }
                });
            }
            for (NativeProcess p : fleet) {
                p.kill();
            }
            assertTrue(slowRuns.await(20, TimeUnit.SECONDS), "the first action did not run");
            assertTrue(others.await(20, TimeUnit.SECONDS), others.getCount() + " actions held back by a slow one");
            assertTrue(threads.stream().noneMatch(t -> t.startsWith("tolvane-process-reaper")), String.valueOf(threads));
        } finally {
            release.countDown();
            for (NativeProcess p : fleet) {
                p.kill();
                p.waitFor();
                p.close();
            }
        }
    }

    @Test
    void startsAreLoggedWithoutEnvironmentValues(@org.junit.jupiter.api.io.TempDir Path dir) throws Exception {
        String logger = "tolvane.management.nativ.process.NativeProcess";
        try (RecordingHandler log = new RecordingHandler(logger)) {
            try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "exit 0").environment("SECRET", "hunter2").removeEnvironment("GONE")
                    .directory(dir).start()) {
                p.waitFor();
                List<String> records = log.messages().stream().filter(m -> m.startsWith("Started pid")).toList();
                assertEquals(1, records.size(), String.valueOf(log.messages()));
                String r = records.get(0);
                for (String part : List.of("pid " + p.pid(), "/bin/sh", "[-c, exit 0]", dir.toString(), "user (the server's)",
                        "SECRET=", "-GONE", "stdin /dev/null")) {
                    assertTrue(r.contains(part), part + " in " + r);
                }
                assertFalse(r.contains("hunter2"), r);
            }
        }
    }

    @Test
    void standardInputIsDevNullUnlessInherited(@org.junit.jupiter.api.io.TempDir Path dir) throws Exception {
        Path out = dir.resolve("stdin.txt");
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "readlink /proc/self/fd/0")
                .standardOutput(ProcessRequest.Redirect.to(out)).start()) {
            p.waitFor();
        }
        assertEquals("/dev/null", Files.readString(out).trim());
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "readlink /proc/self/fd/0 > " + out).start()) {
            p.waitFor();
        }
        assertEquals("/dev/null", Files.readString(out).trim(), "no redirect at all");
    }

    @Test
    void withoutProcessDescriptorsTheReaperLooksByIdAndStartTime() throws Exception {
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of("-Dtolvane.process.pidfd=false"),
                "tolvane.testing.PollingSupervisionMain");
        assertEquals(0, r.exitCode(), r.output());
        assertTrue(r.output().contains("polling ok"), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
    }

    @Test
    void aReusedIdIsNeverSignalled() throws Exception {
        Privilege.assumeRoot("steers the next process id in a PID namespace of its own");
        // A PID namespace of its own, where /proc/sys/kernel/ns_last_pid steers the next id
        // without touching the rest of the machine.
        ChildJvm.Result r = ChildJvm.runUnder(List.of("unshare", "--pid", "--fork", "--mount-proc"), Map.of(), List.of(),
                "tolvane.testing.PidReuseMain");
        assertEquals(0, r.exitCode(), r.output());
        assertTrue(r.output().contains("victims alive"), r.output());
        assertFalse(r.hasJniWarnings(), r.output());
    }

    interface Failing {
        void run() throws Exception;
    }

    static java.util.stream.Stream<org.junit.jupiter.params.provider.Arguments> failures() throws Exception {
        Path input = Files.createTempFile("stdin", ".txt");
        input.toFile().deleteOnExit();
        return java.util.stream.Stream.of(
                failure(InvalidExecutableException.class, "executable /no/such/tool",
                        () -> ProcessRequest.of("/no/such/tool").start()),
                failure(InvalidDirectoryException.class, "directory /no/such/dir",
                        () -> ProcessRequest.of("/bin/true").directory(Path.of("/no/such/dir")).start()),
                failure(InvalidUsernameException.class, "user nosuchuser",
                        () -> ProcessRequest.of("/bin/true").user("nosuchuser").start()),
                failure(InvalidGroupException.class, "group nosuchgroup",
                        () -> ProcessRequest.of("/bin/true").group("nosuchgroup").start()),
                failure(InvalidFileException.class, "standard output file /no/such/dir/out.txt",
                        () -> ProcessRequest.of("/bin/true").standardInput(ProcessRequest.Redirect.from(input))
                                .standardOutput(ProcessRequest.Redirect.appendTo(Path.of("/no/such/dir/out.txt"))).start()),
                failure(InvalidFileException.class, "standard input file /no/such/in.txt",
                        () -> ProcessRequest.of("/bin/true").standardInput(ProcessRequest.Redirect.from(Path.of("/no/such/in.txt"))).start()),
                failure(InvalidProcessGroupException.class, "process group 32767",
                        () -> ProcessRequest.of("/bin/true").processGroup(32767).start()),
                failure(ProcessHasExitedException.class, "pid 2147483646", () -> NativeProcess.adopt(Integer.MAX_VALUE - 1)),
                failure(IllegalThreadStateException.class, "pid ", () -> {
                    try (NativeProcess p = run("/bin/sleep", "60")) {
                        try {
                            p.exitCode();
                        } finally {
                            p.kill();
                        }
                    }
                }),
                failure(ExitStatusNotKnownException.class, "pid ", () -> {
                    Process jdkChild = new ProcessBuilder("/bin/sleep", "0.2").start();
                    try (NativeProcess p = NativeProcess.adopt(jdkChild.pid())) {
                        jdkChild.waitFor();
                        p.waitFor();
                        p.exitCode();
                    }
                }));
    }

    private static org.junit.jupiter.params.provider.Arguments failure(Class<? extends Exception> type, String subject,
            Failing call) {
        return org.junit.jupiter.params.provider.Arguments.of(type.getSimpleName() + " names " + subject, type, subject,
                call);
    }

    @Test
    void aRefusedSignalNamesItsProcess() throws Exception {
        Privilege.assumeRoot("starts a child as nobody");
        try (NativeProcess nobodys = ProcessRequest.of("/bin/sleep", "60").user("nobody").start()) {
            ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), "tolvane.testing.SignalRefusedMain",
                    Long.toString(nobodys.pid()));
            assertTrue(r.output().contains("refused: pid " + nobodys.pid() + ": sending SIGKILL: 001: Operation not permitted"),
                    r.output());
            assertTrue(nobodys.isRunning());
            nobodys.kill();
        }
    }

    @org.junit.jupiter.params.ParameterizedTest(name = "{0}")
    @org.junit.jupiter.params.provider.MethodSource("failures")
    void everyFailureNamesItsSubject(String name, Class<? extends Exception> type, String subject, Failing call) {
        Exception e = assertThrows(type, call::run);
        System.out.println(name + ": " + e.getMessage());
        assertTrue(e.getMessage().startsWith(subject), e.getMessage());
        if (e.getCause() != null) {
            assertEquals(type, e.getCause().getClass(), "the library's own exception is the cause");
            assertTrue(e.getMessage().endsWith(e.getCause().getMessage()), e.getMessage());
        }
    }
}
