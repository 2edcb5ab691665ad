package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.InvalidExecutableException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.testing.Privilege;

/**
 * Children in control groups: an existing one (the child is in it from its first instruction), a
 * group of its own (limits for the whole tree, the tree stopped whole, the usage on the status, the
 * group removed once empty, nothing left by a failed start). Each JVM makes a parent of its own,
 * {@code tolvane-test-<pid>}, under its own group in the v2 hierarchy and in each v1 hierarchy, and
 * uses nothing else; the suite runs on each launch way (jvm., jvm-fork.), and the cases that change
 * the user run once more as {@code nobody} (through the start helper, or a fork).
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class CgroupTest {
    private static final String NAME = "tolvane-test-" + ProcessHandle.current().pid();
    private static final List<Path> PARENTS = new ArrayList<>();
    private static CgroupSystem system;
    private static Path v2Parent;

    @BeforeAll
    static void makeParents() throws IOException {
        if (!Privilege.isRoot()) {
            return;
        }
        system = CgroupSystem.get();
        Set<CgroupHierarchy> all = new HashSet<>(system.v1.values());
        if (system.v2 != null) {
            all.add(system.v2);
        }
        for (CgroupHierarchy h : all) {
            Path p = h.ownGroup().resolve(NAME);
            Files.createDirectories(p);
            PARENTS.add(p);
            if (h.has("cpuset") && h != system.v2) {
                // A v1 cpuset group takes no process, nor a child group with processors, until
                // it has processors and memory nodes itself.
                for (String f : List.of("cpuset.cpus", "cpuset.mems")) {
                    Files.writeString(p.resolve(f), Files.readString(h.ownGroup().resolve(f)).trim());
                }
            }
        }
        v2Parent = system.v2 == null ? null : system.v2.ownGroup().resolve(NAME);
    }

    @AfterAll
    static void removeParents() throws Exception {
        for (Path p : PARENTS) {
            removeTree(p);
        }
    }

    private static void removeTree(Path p) throws IOException, InterruptedException {
        if (!Files.isDirectory(p)) {
            return;
        }
        try (Stream<Path> s = Files.list(p)) {
            for (Path c : s.filter(Files::isDirectory).toList()) {
                removeTree(c);
            }
        }
        for (int i = 0; i < 100 && CgroupGlue.removeDirectory(p.toString()) == -16; i++) {
            for (long pid : CgroupSystem.members(p)) {
                SupervisionGlue.signal(-1, (int) pid, 9);
            }
            Thread.sleep(20);
        }
    }

    /** The parent given to ownCgroup: the v2 one where there is one (the library finds the v1 ones). */
    private static Path parent() {
        Privilege.assumeRoot("making control groups");
        assumeTrue(!PARENTS.isEmpty(), "no control-group hierarchy is mounted");
        return v2Parent != null ? v2Parent : PARENTS.get(0);
    }

    private static Path parentIn(String controller) {
        parent();
        CgroupHierarchy h = system.holding(controller);
        assumeTrue(h != null, "no hierarchy has the " + controller + " controller");
        return h.ownGroup().resolve(NAME);
    }

    /** Every group the library made under the test's parents and has not removed. */
    private static List<Path> leftGroups() throws IOException {
        List<Path> left = new ArrayList<>();
        for (Path p : PARENTS) {
            try (Stream<Path> s = Files.list(p)) {
                s.filter(c -> c.getFileName().toString().startsWith("tolvane-")).forEach(left::add);
            }
        }
        return left;
    }

    private static void awaitNoGroups() throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (!leftGroups().isEmpty() && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
        assertEquals(List.of(), leftGroups());
    }

    private static Path ownGroupIn(String controller) throws IOException {
        Path p = parentIn(controller);
        try (Stream<Path> s = Files.list(p)) {
            return s.filter(c -> c.getFileName().toString().startsWith("tolvane-")).findFirst().orElseThrow();
        }
    }

    private static ProcessRequest as(ProcessRequest r, String user) {
        return user.isEmpty() ? r : r.user(user);
    }

    private static boolean alive(long pid) {
        try {
            String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
            char state = stat.charAt(stat.lastIndexOf(')') + 2);
            return state != 'Z' && state != 'X';
        } catch (IOException e) {
            return false;
        }
    }

    private static List<Long> childrenOfThisJvm() throws IOException {
        List<Long> out = new ArrayList<>();
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path t : tasks.toList()) {
                try {
                    for (String c : Files.readString(t.resolve("children")).trim().split("\\s+")) {
                        if (!c.isEmpty() && alive(Long.parseLong(c))) {
                            out.add(Long.parseLong(c));
                        }
                    }
                } catch (IOException gone) {
                    // a thread that ended meanwhile
                }
            }
        }
        return out;
    }

    private static String cgroupFileOf(ProcessRequest r) throws Exception {
        try (NativeProcess p = r.standardOutput(Redirect.PIPE).start()) {
            String out = p.readAllOutput().standardOutput(StandardCharsets.UTF_8);
            assertTrue(p.waitFor(Duration.ofSeconds(30)));
            assertEquals(0, p.exitCode(), out);
            return out;
        }
    }

    // The hierarchy path of a group directory, as /proc/<pid>/cgroup shows it.
    private static String shown(CgroupHierarchy h, Path group) throws IOException {
        String ownLine = "";
        for (String line : Files.readAllLines(Path.of("/proc/self/cgroup"))) {
            String[] f = line.split(":", 3);
            if (h == system.v2 ? f[1].isEmpty() : f[1].equals(String.join(",", ((CgroupHierarchy.V1) h).name()
                    .replace("v1 (", "").replace(")", "")))) {
                ownLine = f[0] + ":" + f[1] + ":" + f[2];
            }
        }
        String ownPath = ownLine.substring(ownLine.lastIndexOf(':') + 1);
        String rel = h.ownGroup().relativize(group).toString();
        return ownLine.substring(0, ownLine.lastIndexOf(':') + 1) + (ownPath.equals("/") ? "/" : ownPath + "/") + rel;
    }

    // --- what is mounted ----------------------------------------------------------------------------

    static Stream<Arguments> machines() {
        String v1Memory = "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory";
        String v1Cpu = "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct";
        String v1Pids = "44 36 0:40 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids";
        String v1Freezer = "42 36 0:38 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer";
        String named = "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd";
        String proc = "22 1 0:20 / /proc rw,nosuid - proc proc rw";
        return Stream.of(
                Arguments.of("v1 only", List.of(proc, v1Memory, v1Cpu, v1Pids, v1Freezer, named),
                        List.of("4:memory:/app", "1:cpu,cpuacct:/", "8:pids:/app", "6:freezer:/", "9:name=systemd:/"),
                        "no v2 hierarchy; v1 memory at /sys/fs/cgroup/memory; v1 cpu,cpuacct at /sys/fs/cgroup/cpu,cpuacct;"
                                + " v1 pids at /sys/fs/cgroup/pids; v1 freezer at /sys/fs/cgroup/freezer; a group of a child's"
                                + " own uses memory: v1 (memory), pids: v1 (pids), cpu: v1 (cpu,cpuacct), cpuacct: v1"
                                + " (cpu,cpuacct), freezer: v1 (freezer)",
                        "/sys/fs/cgroup/memory/app"),
                Arguments.of("hybrid", List.of(v1Memory, v1Pids,
                        "46 36 0:42 / /no/such/unified rw,relatime - cgroup2 cgroup2 rw"),
                        List.of("4:memory:/app", "8:pids:/", "0::/app"),
                        "v2 at /no/such/unified (controllers: none); v1 memory at /sys/fs/cgroup/memory; v1 pids at"
                                + " /sys/fs/cgroup/pids; a group of a child's own uses memory: v1 (memory), pids: v1 (pids),"
                                + " cpu: none, cpuacct: v2, freezer: v2",
                        "/sys/fs/cgroup/memory/app"),
                Arguments.of("a container's namespace: the mount's root is its own group",
                        List.of("30 25 0:26 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory"),
                        List.of("4:memory:/docker/abc/worker"),
                        "no v2 hierarchy; v1 memory at /sys/fs/cgroup/memory; a group of a child's own uses memory: v1"
                                + " (memory), pids: none, cpu: none, cpuacct: none, freezer: none",
                        "/sys/fs/cgroup/memory/worker"),
                Arguments.of("a mount point with a space", List.of("30 25 0:26 / /mnt/c\\040g rw - cgroup cgroup rw,memory"),
                        List.of("4:memory:/"),
                        "no v2 hierarchy; v1 memory at /mnt/c g; a group of a child's own uses memory: v1 (memory),"
                                + " pids: none, cpu: none, cpuacct: none, freezer: none",
                        "/mnt/c g"));
    }

    /** Which hierarchy holds each controller, and the server's own group in it, for each kind of machine. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("machines")
    void detectionUsesEachControllerWhereItLives(String what, List<String> mountinfo, List<String> self, String described,
            String ownMemoryGroup) {
        CgroupSystem s = CgroupSystem.parse(mountinfo, self);
        assertEquals(described, s.describe());
        assertEquals(Path.of(ownMemoryGroup), s.v1.get("memory").ownGroup());
    }

    // --- the child is in its group from its first instruction ------------------------------------

    /** cat's first act prints the file that says where it runs: the group asked for. */
    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void existingGroupHoldsTheChildFromItsFirstInstruction(String user) throws Exception {
        Path parent = parent();
        if (!user.isEmpty()) {
            Privilege.assumeRoot("starting a child as nobody");
        }
        List<CgroupHierarchy> hs = new ArrayList<>(new HashSet<>(system.v1.values()));
        if (system.v2 != null) {
            hs.add(0, system.v2);
        }
        for (CgroupHierarchy h : hs) {
            Path g = h.ownGroup().resolve(NAME).resolve("existing");
            Files.createDirectories(g);
            if (h.has("cpuset") && h != system.v2) {
                for (String f : List.of("cpuset.cpus", "cpuset.mems")) {
                    Files.writeString(g.resolve(f), Files.readString(h.ownGroup().resolve(f)).trim());
                }
            }
            try {
                String out = cgroupFileOf(as(ProcessRequest.of("/bin/cat", "/proc/self/cgroup"), user).cgroup(g));
                assertTrue(out.lines().anyMatch(l -> {
                    try {
                        return l.equals(shown(h, g));
                    } catch (IOException e) {
                        return false;
                    }
                }), h + ": " + shown(h, g) + " in\n" + out);
            } finally {
                removeTree(g);
            }
        }
        assertTrue(parent != null);
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void ownGroupHoldsTheChildInEveryHierarchyAndGoesWithIt(String user) throws Exception {
        Path parent = parent();
        String out = cgroupFileOf(as(ProcessRequest.of("/bin/cat", "/proc/self/cgroup"), user)
                .ownCgroup(parent, CgroupLimits.NONE.memoryMax(256 << 20).tasksMax(64)));
        String name = "/" + NAME + "/tolvane-" + ProcessHandle.current().pid() + "-";
        long inGroups = out.lines().filter(l -> l.contains(name)).count();
        // v2 (membership), memory, pids, and on this kind of machine nothing else.
        assertTrue(inGroups >= (system.v2 != null ? 1 : 0) + 2, out);
        awaitNoGroups();
    }

    // --- the tree stopped whole ------------------------------------------------------------------

    static Stream<Arguments> treeCases() {
        return Stream.of(Arguments.of("", false), Arguments.of("", true), Arguments.of("nobody", false),
                Arguments.of("nobody", true));
    }

    /**
     * Three background sleeps and a daemon that left by a double fork (its own session, its parent
     * gone): all gone after stop(grace, TREE), also when they ignore SIGTERM, and the group removed.
     */
    @ParameterizedTest
    @MethodSource("treeCases")
    void stopOfTheTreeLeavesNothingAndRemovesTheGroup(String user, boolean ignoreTerm) throws Exception {
        Path parent = parent();
        if (!user.isEmpty()) {
            Privilege.assumeRoot("starting a child as nobody");
        }
        String script = (ignoreTerm ? "trap '' TERM; " : "") + "sleep 300 & echo $!; sleep 300 & echo $!; sleep 300 & echo $!; "
                + "setsid sh -c 'sleep 300 & echo $!' & wait";
        try (NativeProcess p = as(ProcessRequest.of("/bin/sh", "-c", script), user).ownCgroup(parent, CgroupLimits.NONE)
                .standardOutput(Redirect.PIPE).start()) {
            BufferedReader r = new BufferedReader(new InputStreamReader(p.standardOutput(), StandardCharsets.UTF_8));
            List<Long> pids = new ArrayList<>();
            for (int i = 0; i < 4; i++) {
                pids.add(Long.parseLong(r.readLine().trim()));
            }
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (p.descendants().size() < 4 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            Set<Long> listed = new HashSet<>();
            p.descendants().forEach(h -> listed.add(h.pid()));
            assertTrue(listed.containsAll(pids), listed + " holds " + pids);
            for (long pid : pids) {
                assertTrue(alive(pid), "pid " + pid);
            }
            boolean inGrace = p.stop(Duration.ofMillis(300), Scope.TREE);
            assertEquals(!ignoreTerm, inGrace);
            for (long pid : pids) {
                assertFalse(alive(pid), "pid " + pid + " still alive");
            }
            assertFalse(p.isRunning());
            assertEquals(List.of(), p.descendants());
        }
        awaitNoGroups();
    }

    @Test
    void killOfTheTreeEndsEveryProcessAtOnce() throws Exception {
        Path parent = parent();
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "trap '' TERM; sleep 300 & sleep 300 & wait")
                .ownCgroup(parent, CgroupLimits.NONE).start()) {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (p.descendants().size() < 2 && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            List<ProcessHandle> d = p.descendants();
            assertEquals(2, d.size(), d.toString());
            p.kill(Scope.TREE);
            assertTrue(p.waitFor(Duration.ofSeconds(10)));
            assertEquals(ExitStatus.killed(9, false), p.exitStatus().orElseThrow());
            for (ProcessHandle h : d) {
                assertTrue(h.onExit().get(10, TimeUnit.SECONDS) != null);
            }
        }
        awaitNoGroups();
    }

    /** Without a group of its own the tree is its process group, or it is refused, saying why. */
    @Test
    void treeWithoutAGroupOfItsOwnIsTheProcessGroupOrRefused() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "sleep 300 & echo $!; wait").newProcessGroup()
                .standardOutput(Redirect.PIPE).start()) {
            long child = Long.parseLong(new BufferedReader(new InputStreamReader(p.standardOutput())).readLine().trim());
            assertEquals(List.of(child), p.descendants().stream().map(ProcessHandle::pid).toList());
            assertTrue(p.stop(Duration.ofSeconds(5), Scope.TREE));
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (alive(child) && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            assertFalse(alive(child));
        }
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "300").start()) {
            IllegalStateException e = assertThrows(IllegalStateException.class, () -> p.stop(Duration.ZERO, Scope.TREE));
            assertTrue(e.getMessage().contains("no control group of its own") && e.getMessage().contains("process group"),
                    e.getMessage());
            assertThrows(IllegalStateException.class, () -> p.kill(Scope.TREE));
            assertTrue(p.isRunning());
            p.stop(Duration.ofSeconds(5), Scope.PROCESS);
        }
    }

    // --- the limits hold the whole tree ---------------------------------------------------------

    /** 200 forks at most, under a tasks maximum of 32: never more than 32 tasks, and stopped whole. */
    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void forkLoopStaysUnderTheTasksMaximum(String user) throws Exception {
        Path parent = parent();
        parentIn("pids");
        if (!user.isEmpty()) {
            Privilege.assumeRoot("starting a child as nobody");
        }
        // A shell ends at its first failed fork; perl goes on and counts.
        String script = "$| = 1; my ($ok, $failed) = (0, 0); for (1 .. 200) { my $p = fork;"
                + " if (!defined $p) { $failed++ } elsif ($p == 0) { close STDOUT; sleep 300; exit 0 } else { $ok++ } }"
                + " print \"forked $ok failed $failed\\n\"; sleep 300;";
        try (NativeProcess p = as(ProcessRequest.of("/usr/bin/perl", "-e", script), user)
                .ownCgroup(parent, CgroupLimits.NONE.tasksMax(32)).standardOutput(Redirect.PIPE).start()) {
            BufferedReader r = new BufferedReader(new InputStreamReader(p.standardOutput(), StandardCharsets.UTF_8));
            String line = r.readLine();
            Path pids = ownGroupIn("pids");
            assertEquals("32", Files.readString(pids.resolve("pids.max")).trim());
            int most = 0;
            for (int i = 0; i < 20; i++) {
                most = Math.max(most, p.descendants().size() + 1);
                Thread.sleep(5);
            }
            long peak = CgroupSystem.number(pids.resolve("pids.peak"));
            assertTrue(most <= 32, "tasks: " + most);
            assertTrue(peak <= 32 && peak >= 20, "pids.peak " + peak + " (" + line + ")");
            String[] counts = line.split(" ");
            assertEquals(200, Integer.parseInt(counts[1]) + Integer.parseInt(counts[3]), line);
            assertTrue(Integer.parseInt(counts[1]) <= 31 && Integer.parseInt(counts[3]) >= 169, line);
            p.stop(Duration.ofSeconds(2), Scope.TREE);
            assertEquals(List.of(), p.descendants());
        }
        awaitNoGroups();
    }

    /** tail of /dev/zero keeps one endless line: past the memory maximum it is killed, and the status says so. */
    @ParameterizedTest
    @ValueSource(strings = {"", "nobody"})
    void allocationPastTheMemoryMaximumIsKilledAndTheStatusSaysSo(String user) throws Exception {
        Path parent = parent();
        parentIn("memory");
        if (!user.isEmpty()) {
            Privilege.assumeRoot("starting a child as nobody");
        }
        long max = 32L << 20;
        try (NativeProcess p = as(ProcessRequest.of("/usr/bin/tail", "/dev/zero"), user)
                .ownCgroup(parent, CgroupLimits.NONE.memoryMax(max)).start()) {
            assertTrue(p.waitFor(Duration.ofSeconds(60)));
            ExitStatus s = p.exitStatus().orElseThrow();
            assertEquals(ExitStatus.Kind.KILLED, s.kind(), s.toString());
            assertEquals(9, s.signal());
            CgroupUsage u = s.cgroupUsage().orElseThrow();
            assertTrue(u.memoryLimitKilled(), u.toString());
            assertTrue(u.peakMemory() > max / 2 && u.peakMemory() <= max + (1 << 20), u.toString());
            assertTrue(u.cpuTime() != null && u.cpuTime().toNanos() > 0, u.toString());
            assertTrue(s.toString().contains("memory limit"), s.toString());
        }
        awaitNoGroups();
    }

    @Test
    void usageOfATreeThatEndedWellIsOnItsStatus() throws Exception {
        Path parent = parent();
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done")
                .ownCgroup(parent, CgroupLimits.NONE.cpuQuota(Duration.ofMillis(50), Duration.ofMillis(100))).start()) {
            assertTrue(p.waitFor(Duration.ofSeconds(60)));
            ExitStatus s = p.exitStatus().orElseThrow();
            assertEquals(ExitStatus.exited(0), s);
            CgroupUsage u = s.cgroupUsage().orElseThrow();
            assertFalse(u.memoryLimitKilled(), u.toString());
            assertTrue(u.cpuTime().toNanos() > 0, u.toString());
        }
        awaitNoGroups();
    }

    // --- a failed start leaves nothing -------------------------------------------------------------

    private interface Failing {
        ProcessRequest request() throws IOException;
    }

    static Stream<Arguments> failedStarts() {
        return Stream.of(
                Arguments.of("missing directory", (Failing) () -> ProcessRequest.of("/bin/true")
                        .cgroup(parent().resolve("no-such-group")), ProcessOpException.class, "002"),
                Arguments.of("not a control group", (Failing) () -> ProcessRequest.of("/bin/true")
                        .cgroup(Files.createTempDirectory("not-a-cgroup")), ProcessOpException.class, "020"),
                Arguments.of("v1 cpuset group without processors refuses the write", (Failing) () -> {
                    Path g = parentIn("cpuset").resolve("empty");
                    Files.createDirectories(g);
                    return ProcessRequest.of("/bin/true").cgroup(g);
                }, ProcessOpException.class, "028"),
                Arguments.of("v1 cpuset group refuses the write of a child as nobody", (Failing) () -> {
                    Path g = parentIn("cpuset").resolve("empty");
                    Files.createDirectories(g);
                    return ProcessRequest.of("/bin/true").user("nobody").cgroup(g);
                }, ProcessOpException.class, "028"),
                Arguments.of("own group with a limit the kernel refuses", (Failing) () -> ProcessRequest.of("/bin/true")
                        .ownCgroup(parent(), CgroupLimits.NONE.memoryMax(1 << 24).tasksMax(Long.MAX_VALUE)),
                        ProcessOpException.class, "pids.max: cannot set 9223372036854775807: 022"),
                Arguments.of("own group under a missing parent", (Failing) () -> ProcessRequest.of("/bin/true")
                        .ownCgroup(parent().resolve("missing"), CgroupLimits.NONE), ProcessOpException.class, "002"),
                Arguments.of("own group with a missing executable", (Failing) () -> ProcessRequest.of("/no/such/program")
                        .ownCgroup(parent(), CgroupLimits.NONE.tasksMax(8)), InvalidExecutableException.class, "002"),
                Arguments.of("own group with a missing executable as nobody", (Failing) () -> ProcessRequest
                        .of("/no/such/program").user("nobody").ownCgroup(parent(), CgroupLimits.NONE.memoryMax(1 << 24)),
                        InvalidExecutableException.class, "002"),
                Arguments.of("own group as a user without a directory", (Failing) () -> ProcessRequest.of("/bin/true")
                        .user("nobody").directory(Path.of("/root")).ownCgroup(parent(), CgroupLimits.NONE),
                        tolvane.management.nativ.process.exception.InvalidDirectoryException.class, "013"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failedStarts")
    void failedStartLeavesNoGroupAndNoChild(String what, Failing failing, Class<? extends NativeProcessException> type,
            String errno) throws Exception {
        ProcessRequest r = failing.request();
        List<Long> before = childrenOfThisJvm();
        NativeProcessException e = assertThrows(NativeProcessException.class, r::start);
        assertInstanceOf(type, e, e.toString());
        assertTrue(e.getMessage().contains(errno), e.getMessage());
        assertEquals(before, childrenOfThisJvm());
        assertEquals(List.of(), leftGroups());
        try {
            for (Path p : PARENTS) {
                removeTree(p.resolve("empty"));
            }
        } catch (IOException ignored) {
            // cleaned at the end
        }
    }

    @Test
    void failureNamesTheGroupAndItsErrno() throws Exception {
        Path missing = parent().resolve("no-such-group");
        ProcessOpException e = assertThrows(ProcessOpException.class, () -> ProcessRequest.of("/bin/true").cgroup(missing).start());
        assertTrue(e.getMessage().startsWith("executable /bin/true: Error placing new process in control group "
                + missing + ". 002: No such file"), e.getMessage());
    }

    // --- many starts leave nothing --------------------------------------------------------------

    /** 1,000 starts with groups of their own, ended every which way: no group is left. */
    @Test
    @Timeout(value = 300, unit = TimeUnit.SECONDS)
    void thousandStartsLeaveNoGroupBehind() throws Exception {
        Path parent = parent();
        CgroupLimits limits = CgroupLimits.NONE.tasksMax(16).memoryMax(64 << 20);
        for (int i = 0; i < 1000; i++) {
            switch (i % 5) {
                case 0 -> {
                    try (NativeProcess p = ProcessRequest.of("/bin/true").ownCgroup(parent, limits).start()) {
                        p.waitFor();
                    }
                }
                case 1 -> {
                    NativeProcess p = ProcessRequest.of("/bin/sleep", "30").ownCgroup(parent, limits).start();
                    p.kill(Scope.TREE);
                    p.close();
                }
                case 2 -> assertThrows(InvalidExecutableException.class,
                        () -> ProcessRequest.of("/no/such/program").ownCgroup(parent, limits).start());
                case 3 -> ProcessRequest.of("/bin/sh", "-c", "sleep 0.2 &").ownCgroup(parent, limits).start().close();
                default -> ProcessRequest.of("/bin/true").ownCgroup(parent, limits).start();  // dropped
            }
        }
        awaitNoGroups();
    }
}
