package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.logging.Level;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.AccessDeniedException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.testing.ChildJvm;
import tolvane.testing.Privilege;
import tolvane.testing.ProcessHooks;
import tolvane.testing.RecordingHandler;

/**
 * The bounds of a child, seen from outside: its /proc files while it runs, what its program can
 * and cannot do, and what a refused bound leaves behind. Each runs as the server's user (a child
 * in the server's memory), as root through the start helper and as nobody (the helper), and again
 * in the jvm-fork run, where every child is a fork.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class ProcessBoundsTest {
    /** "server": no user change; "root": the helper keeps root; "nobody": the helper changes the user. */
    private static ProcessRequest as(String who, String... command) {
        ProcessRequest r = ProcessRequest.of(command);
        if (!"server".equals(who)) {
            Privilege.assumeRoot("start a child as " + who);
            r.user(who);
        }
        return r;
    }

    private static Map<String, String> status(long pid) throws IOException {
        Map<String, String> m = new HashMap<>();
        for (String line : Files.readAllLines(Path.of("/proc/" + pid + "/status"))) {
            int colon = line.indexOf(':');
            m.put(line.substring(0, colon), line.substring(colon + 1).trim());
        }
        return m;
    }

    /** Soft and hard value of each limit in /proc/<pid>/limits, in resource order; -1 for unlimited. */
    private static List<long[]> limits(String pid) throws IOException {
        List<String> lines = Files.readAllLines(Path.of("/proc/" + pid + "/limits"));
        List<long[]> out = new ArrayList<>();
        for (String line : lines.subList(1, lines.size())) {
            String[] f = line.substring(26).trim().split("\\s+");
            out.add(new long[] {value(f[0]), value(f[1])});
        }
        return out;
    }

    private static long value(String text) {
        return "unlimited".equals(text) ? Limit.UNLIMITED : Long.parseLong(text);
    }

    private static void stop(NativeProcess p) throws Exception {
        p.kill();
        assertTrue(p.waitFor(Duration.ofSeconds(10)));
        p.close();
    }

    private static boolean runs(String marker) throws IOException {
        try (Stream<Path> all = Files.list(Path.of("/proc"))) {
            return all.filter(d -> d.getFileName().toString().matches("\\d+")).anyMatch(d -> {
                try {
                    return new String(Files.readAllBytes(d.resolve("cmdline")), StandardCharsets.UTF_8)
                            .startsWith(marker + "\0");
                } catch (IOException gone) {
                    return false;
                }
            });
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"server", "root", "nobody"})
    void everyLimitAskedShowsInProcLimits(String who) throws Exception {
        List<long[]> server = limits("self");
        ProcessRequest r = as(who, "/bin/sleep", "30");
        Map<Limit, long[]> asked = new EnumMap<>(Limit.class);
        for (Limit l : Limit.values()) {
            long hard = server.get(l.resource())[1];
            long newHard = hard == Limit.UNLIMITED ? 1L << 30 : hard;
            long newSoft = newHard / 2;
            if (l == Limit.PROCESSES || l == Limit.OPEN_FILES || l == Limit.STACK) {
                newSoft = Math.min(newHard, server.get(l.resource())[0] == Limit.UNLIMITED ? newHard
                        : server.get(l.resource())[0]);
            }
            asked.put(l, new long[] {newSoft, newHard});
            r.limit(l, newSoft, newHard);
        }
        NativeProcess p = r.start();
        try {
            List<long[]> child = limits(Long.toString(p.pid()));
            for (Limit l : Limit.values()) {
                assertEquals(asked.get(l)[0], child.get(l.resource())[0], l + " soft");
                assertEquals(asked.get(l)[1], child.get(l.resource())[1], l + " hard");
            }
            List<long[]> after = limits("self");
            for (int i = 0; i < server.size(); i++) {
                assertEquals(server.get(i)[0], after.get(i)[0], "the server's own limit " + i);
                assertEquals(server.get(i)[1], after.get(i)[1], "the server's own limit " + i);
            }
        } finally {
            stop(p);
        }
    }

    /** A detached child (the grandchild of the start) gets its bounds, and a refused one still fails the start. */
    @ParameterizedTest
    @ValueSource(strings = {"server", "nobody"})
    void detachedChildGetsItsBoundsToo(String who) throws Exception {
        // Its children are handed to this JVM, which collects them: PID 1 here does not.
        assertEquals(0, ProcessHooks.becomeSubreaper());
        NativeProcess p = as(who, "/bin/sleep", "30").limit(Limit.OPEN_FILES, 64, 128).noNewPrivileges().detached()
                .start();
        try {
            long[] files = limits(Long.toString(p.pid())).get(Limit.OPEN_FILES.resource());
            assertEquals(64, files[0]);
            assertEquals(128, files[1]);
            assertEquals("1", status(p.pid()).get("NoNewPrivs"));
        } finally {
            p.kill();
            ProcessHooks.reap((int) p.pid());
            p.close();
        }
        long hard = limits("self").get(Limit.OPEN_FILES.resource())[1];
        org.junit.jupiter.api.Assumptions.assumeTrue(hard != Limit.UNLIMITED, "the open-files hard limit is unlimited");
        AccessDeniedException e = assertThrows(AccessDeniedException.class,
                () -> as(who, "/bin/sleep", "30").limit(Limit.OPEN_FILES, 16, hard + 1).detached().start());
        assertTrue(e.getMessage().startsWith("executable /bin/sleep: limit RLIMIT_NOFILE 16/" + (hard + 1) + ": "),
                e.getMessage());
        // The grandchild that could not apply it has ended; it is collected here.
        for (int i = 0; i < 200 && ProcessHooks.reapAnyNow() <= 0; i++) {
            Thread.sleep(10);
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"server", "root", "nobody"})
    void openFilesLimitedTo16RefusesThe17th(String who) throws Exception {
        String script = "i=3; while [ $i -lt 16 ]; do eval \"exec $i</dev/null\" || exit 3; i=$((i+1)); done; "
                + "echo opened 16; if (eval 'exec 16</dev/null') 2>/dev/null; then echo opened 17; else echo refused 17; fi";
        try (NativeProcess p = as(who, "/bin/bash", "-c", script).limit(Limit.OPEN_FILES, 16, 16)
                .standardOutput(Redirect.PIPE).start()) {
            ProcessOutput out = p.communicate(null);
            assertEquals("opened 16\nrefused 17\n", out.standardOutput(StandardCharsets.UTF_8));
            assertEquals(ExitStatus.exited(0), out.exitStatus());
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"server", "root", "nobody"})
    void noNewPrivilegesShowsInStatus(String who) throws Exception {
        NativeProcess p = as(who, "/bin/sleep", "30").noNewPrivileges().start();
        try {
            assertEquals("1", status(p.pid()).get("NoNewPrivs"));
            assertEquals("0", status(ProcessHandle.current().pid()).get("NoNewPrivs"), "the server's own");
        } finally {
            stop(p);
        }
    }

    @Test
    void nobodyWithAmbientCapabilitiesHoldsExactlyThem() throws Exception {
        Privilege.assumeRoot("start a child as nobody with capabilities");
        String bind = Long.toHexString(1L << Capability.NET_BIND_SERVICE.number());
        String both = Long.toHexString((1L << Capability.NET_BIND_SERVICE.number()) | (1L << Capability.KILL.number()));
        Object[][] rows = {
            {new Capability[] {Capability.NET_BIND_SERVICE}, bind},
            {new Capability[] {Capability.NET_BIND_SERVICE, Capability.KILL}, both},
            {new Capability[0], "0"},
        };
        for (Object[] row : rows) {
            NativeProcess p = ProcessRequest.of("/bin/sleep", "30").user("nobody").noNewPrivileges()
                    .ambientCapabilities((Capability[]) row[0]).start();
            try {
                Map<String, String> s = status(p.pid());
                for (String set : List.of("CapInh", "CapPrm", "CapEff", "CapAmb")) {
                    assertEquals(row[1], Long.toHexString(Long.parseLong(s.get(set), 16)), set + " " + s);
                }
                assertEquals("1", s.get("NoNewPrivs"));
                assertTrue(s.get("Uid").startsWith("65534"), s.get("Uid"));
            } finally {
                stop(p);
            }
        }
    }

    @Test
    void nobodyBindsPort80OnlyWithTheCapability() throws Exception {
        Privilege.assumeRoot("start a child as nobody");
        String perl = "use Socket; socket(S, PF_INET, SOCK_STREAM, 0) or die; "
                + "setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1); "
                + "if (bind(S, pack_sockaddr_in(80, inet_aton('127.0.0.1')))) { print \"bound\\n\" } "
                + "else { print \"refused: \", $! + 0, \"\\n\" }";
        for (boolean keep : new boolean[] {true, false}) {
            ProcessRequest r = ProcessRequest.of("/usr/bin/perl", "-e", perl).user("nobody")
                    .standardOutput(Redirect.PIPE).redirectErrorToOutput();
            if (keep) {
                r.ambientCapabilities(Capability.NET_BIND_SERVICE);
            }
            try (NativeProcess p = r.start()) {
                String out = p.communicate(null).standardOutput(StandardCharsets.UTF_8);
                assertEquals(keep ? "bound\n" : "refused: 13\n", out, "with the capability: " + keep);
            }
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"server", "root", "nobody"})
    void oomScoreAdjustIsTheChildsAlone(String who) throws Exception {
        Path own = Path.of("/proc/self/oom_score_adj");
        String before = Files.readString(own).trim();
        int raised = Math.min(1000, Integer.parseInt(before) + 500);
        NativeProcess p = as(who, "/bin/sleep", "30").oomScoreAdjust(raised).start();
        try {
            assertEquals(Integer.toString(raised), Files.readString(Path.of("/proc/" + p.pid() + "/oom_score_adj")).trim());
            assertEquals(before, Files.readString(own).trim(), "the server's own score");
        } finally {
            stop(p);
        }
    }

    /** The server lacks CAP_SYS_RESOURCE here (root too): raising a hard limit or lowering the score is refused. */
    @ParameterizedTest
    @ValueSource(strings = {"server", "root", "nobody"})
    void refusedBoundsFailTheStartNamingThemAndLeaveNoChild(String who) throws Exception {
        long hard = limits("self").get(Limit.OPEN_FILES.resource())[1];
        int score = Integer.parseInt(Files.readString(Path.of("/proc/self/oom_score_adj")).trim());
        boolean mayRaise = status(ProcessHandle.current().pid()).get("CapEff") != null
                && (Long.parseLong(status(ProcessHandle.current().pid()).get("CapEff"), 16) & (1L << 24)) != 0;
        org.junit.jupiter.api.Assumptions.assumeFalse(mayRaise, "the server holds CAP_SYS_RESOURCE: nothing is refused");
        org.junit.jupiter.api.Assumptions.assumeTrue(hard != Limit.UNLIMITED && score > -1000,
                "the server's open-files limit is unlimited or its score the lowest");
        String marker = "bounds-refused-" + System.nanoTime();
        record Row(java.util.function.UnaryOperator<ProcessRequest> bound, String named) {}
        List<Row> rows = new ArrayList<>(List.of(
                new Row(r -> r.limit(Limit.OPEN_FILES, 16, hard + 1),
                        "limit RLIMIT_NOFILE 16/" + (hard + 1) + ": Error creating new process. 001: Operation not permitted"),
                new Row(r -> r.limit(Limit.CORE_SIZE, 0, 0).limit(Limit.OPEN_FILES, 16, hard + 1),
                        "limit RLIMIT_NOFILE 16/" + (hard + 1) + ": Error creating new process. 001: Operation not permitted"),
                new Row(r -> r.oomScoreAdjust(score - 1),
                        "OOM score adjustment " + (score - 1) + ": Error creating new process. 013: Permission denied")));
        if ("nobody".equals(who)) {
            rows.add(new Row(r -> r.ambientCapabilities(Capability.SYS_RESOURCE),
                    "ambient capabilities CAP_SYS_RESOURCE: Error creating new process. 001: Operation not permitted"));
        }
        for (Row row : rows) {
            ProcessRequest r = row.bound().apply(as(who, "/bin/sleep", "30").argv0(marker).dieWithServer());
            AccessDeniedException e = assertThrows(AccessDeniedException.class, r::start);
            assertEquals("executable /bin/sleep: " + row.named(), e.getMessage());
            assertFalse(runs(marker), "a child of the refused start runs");
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"server", "root", "nobody"})
    void childOfAThreadThatEndedLivesOn(String who) throws Exception {
        AtomicReference<NativeProcess> started = new AtomicReference<>();
        AtomicReference<Exception> failed = new AtomicReference<>();
        ProcessRequest r = as(who, "/bin/sleep", "30").dieWithServer();
        Thread t = new Thread(() -> {
            try {
                started.set(r.start());
            } catch (Exception e) {
                failed.set(e);
            }
        });
        t.start();
        t.join();
        assertEquals(null, failed.get());
        NativeProcess p = started.get();
        try {
            Thread.sleep(2000);
            assertTrue(p.isRunning(), "the child died with the thread that asked for it");
        } finally {
            stop(p);
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"-", "root", "nobody"})
    void childDiesWithAKilledServer(String who) throws Exception {
        if (!"-".equals(who)) {
            Privilege.assumeRoot("start a child as " + who);
        }
        assertEquals(0, ProcessHooks.becomeSubreaper());
        Process server = ChildJvm.start(List.of(), Map.of(), List.of(), "tolvane.testing.DieWithServerMain", who);
        int child;
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(server.getInputStream(), StandardCharsets.UTF_8));
            String line = out.readLine();
            assertNotNull(line);
            assertTrue(line.startsWith("CHILD:"), line);
            child = Integer.parseInt(line.substring(6));
            assertTrue(alive(child), "the child runs while the server does");
        } finally {
            server.destroyForcibly();  // SIGKILL
            server.waitFor(30, TimeUnit.SECONDS);
        }
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(1);
        while (alive(child) && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        boolean gone = !alive(child);
        ProcessHooks.reap(child);  // it was handed to this JVM, the subreaper
        assertTrue(gone, "the child outlived the killed server by a second");
    }

    /** Running: neither gone nor a zombie. */
    private static boolean alive(int pid) throws IOException {
        try {
            String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
            char state = stat.charAt(stat.lastIndexOf(')') + 2);
            return state != 'Z' && state != 'X';
        } catch (NoSuchFileException gone) {
            return false;
        }
    }

    @Test
    void resourceUsageOfCpuAndMemory() throws Exception {
        // Busy until the shell's own user time (field 14, in ticks of 1/100 s) reaches 0.5 s.
        String burn = "while read -r -a f < /proc/$$/stat; [ \"${f[13]}\" -lt 50 ]; do "
                + "for ((i = 0; i < 2000; i++)); do :; done; done";
        try (NativeProcess p = ProcessRequest.of("/bin/bash", "-c", burn).start()) {
            assertEquals(Optional.empty(), p.resourceUsage().filter(u -> p.isRunning()));
            p.waitFor();
            ResourceUsage u = p.resourceUsage().orElseThrow();
            assertTrue(u.isKnown());
            long user = u.userTime().toMillis();
            assertTrue(user >= 400 && user <= 700, u.toString());
        }
        try (NativeProcess p = ProcessRequest.of("/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=100M", "count=1")
                .standardError(Redirect.appendTo(Path.of("/dev/null"))).start()) {
            p.waitFor();
            ResourceUsage u = p.resourceUsage().orElseThrow();
            assertTrue(u.peakResidentBytes() >= 100L * 1024 * 1024, u.toString());
        }
    }

    @Test
    void resourceUsageIsNotKnownForAdoptedAndDetached() throws Exception {
        assertEquals(0, ProcessHooks.becomeSubreaper());
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "0.2").detached().start()) {
            p.waitFor();
            ProcessHooks.reap((int) p.pid());
            ResourceUsage u = p.resourceUsage().orElseThrow();
            assertFalse(u.isKnown());
            assertEquals(ExitStatus.Unknown.DETACHED, u.whyNotKnown());
            assertThrows(IllegalStateException.class, u::userTime);
        }
        Process jdks = new ProcessBuilder("/bin/sleep", "0.3").start();
        try (NativeProcess adopted = NativeProcess.adopt(jdks.pid())) {
            adopted.waitFor();
            assertEquals(ExitStatus.Unknown.NOT_A_CHILD, adopted.resourceUsage().orElseThrow().whyNotKnown());
        } finally {
            jdks.waitFor();
        }
        assertEquals(Optional.empty(), NativeProcess.current().resourceUsage());
    }

    @Test
    void startRecordNamesTheBounds() throws Exception {
        try (RecordingHandler h = new RecordingHandler("tolvane.management.nativ.process.NativeProcess");
                NativeProcess p = ProcessRequest.of("/bin/true").limit(Limit.OPEN_FILES, 64, 64)
                        .limit(Limit.CORE_SIZE, 0, Limit.UNLIMITED).noNewPrivileges().dieWithServer()
                        .oomScoreAdjust(100).start()) {
            p.waitFor();
            String record = h.records().stream().filter(x -> x.getLevel() == Level.FINE)
                    .map(x -> x.getMessage()).filter(m -> m.startsWith("Started pid " + p.pid())).findFirst().orElseThrow();
            assertTrue(record.endsWith(", limits RLIMIT_CORE 0/unlimited, RLIMIT_NOFILE 64/64, OOM score adjustment 100,"
                    + " no new privileges, dies with the server (SIGKILL)"), record);
        }
    }

    @Test
    void valuesOutOfRangeAreRefusedWhenSet() {
        ProcessRequest r = ProcessRequest.of("/bin/true");
        Object[][] rows = {
            {(Runnable) () -> r.limit(Limit.OPEN_FILES, -2, 10), "RLIMIT_NOFILE: soft value must be 0 or more, or Limit.UNLIMITED: -2"},
            {(Runnable) () -> r.limit(Limit.OPEN_FILES, 10, -5), "RLIMIT_NOFILE: hard value must be 0 or more, or Limit.UNLIMITED: -5"},
            {(Runnable) () -> r.limit(Limit.STACK, 11, 10), "RLIMIT_STACK: soft value 11 above the hard value 10"},
            {(Runnable) () -> r.limit(Limit.CPU_SECONDS, Limit.UNLIMITED, 10), "RLIMIT_CPU: soft value unlimited above the hard value 10"},
            {(Runnable) () -> r.oomScoreAdjust(1001), "OOM score adjustment must be -1000 to 1000: 1001"},
            {(Runnable) () -> r.oomScoreAdjust(-1001), "OOM score adjustment must be -1000 to 1000: -1001"},
            {(Runnable) () -> r.dieWithServer(0), "not a signal number: 0"},
            {(Runnable) () -> r.dieWithServer(65), "not a signal number: 65"},
        };
        for (Object[] row : rows) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, ((Runnable) row[0])::run);
            assertEquals(row[1], e.getMessage());
        }
        assertThrows(NullPointerException.class, () -> r.limit(null, 1, 1));
        assertThrows(NullPointerException.class, () -> r.ambientCapabilities(Capability.KILL, null));
        // the edges are accepted
        r.limit(Limit.OPEN_FILES, 0, 0).limit(Limit.CORE_SIZE, Limit.UNLIMITED, Limit.UNLIMITED)
                .limit(Limit.DATA, 5, Limit.UNLIMITED).oomScoreAdjust(-1000).oomScoreAdjust(1000).dieWithServer(64);
    }

    @Test
    void combinationsThatCannotWorkAreRefusedAtTheStart() {
        IllegalStateException detached = assertThrows(IllegalStateException.class,
                () -> ProcessRequest.of("/bin/true").detached().dieWithServer().start());
        assertEquals("executable /bin/true: a detached process cannot die with the server: it is meant to outlive it",
                detached.getMessage());
        IllegalStateException noUser = assertThrows(IllegalStateException.class,
                () -> ProcessRequest.of("/bin/true").ambientCapabilities(Capability.NET_BIND_SERVICE).start());
        assertEquals("executable /bin/true: ambient capabilities are kept across a change of user: name the user the"
                + " child runs as", noUser.getMessage());
    }

    @Test
    void startsThatDieWithTheServerAreMadeByTheLibrarysThread() throws NativeProcessException, InterruptedException {
        try (NativeProcess p = ProcessRequest.of("/bin/true").dieWithServer().start()) {
            p.waitFor();
            assertEquals(ExitStatus.exited(0), p.exitStatus().orElseThrow());
        }
        assertTrue(Starter.thread().isAlive());
        assertTrue(Starter.thread().isDaemon());
        assertEquals("tolvane-process-starter", Starter.thread().getName());
    }
}
