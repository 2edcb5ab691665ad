package tolvane.management.nativ.process;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;

/**
 * One mounted control-group hierarchy, v2 or v1, and what a group of a child's own does with it:
 * the limits it holds, the figures it keeps, how it freezes. The system's hierarchies are found
 * once ({@link CgroupSystem}); each controller is used where it lives: in v2 when the v2
 * hierarchy has it, in its v1 hierarchy otherwise (a hybrid machine has both).
 */
interface CgroupHierarchy {
    /** Indexes of {@link #readUsage}'s figures. */
    int CPU_NANOS = 0;
    int PEAK_MEMORY = 1;
    int OOM_KILLS = 2;

    /** "v2", or "v1 (memory)". */
    String name();

    /** Where the hierarchy is mounted. */
    Path mountPoint();

    /** The directory of the server's own group in this hierarchy. */
    Path ownGroup();

    /** Whether the hierarchy holds {@code controller} ("memory", "pids", "cpu", "cpuacct", "freezer"). */
    boolean has(String controller);

    /**
     * The control files and values for the limits this hierarchy holds, in the order to write
     * them (name, value, name, value ...).
     */
    List<String> limitFiles(CgroupLimits limits);

    /** Fills the figures this hierarchy keeps for {@code group}, where still -1. */
    void readUsage(Path group, long[] usage);

    /**
     * Freezes (true) or thaws {@code group}, waiting a while for the freeze to take hold; false
     * when this hierarchy cannot freeze it. True means the caller must thaw it again, also when
     * the freeze did not take hold in time.
     */
    boolean freeze(Path group, boolean frozen);

    /** Kills every process in {@code group} at once, without a race with forks; false when it cannot. */
    boolean killAll(Path group);

    /** Where a hierarchy is mounted, the server's own group in it, its controllers. */
    abstract class Mounted implements CgroupHierarchy {
        final Path mount;
        final Path own;
        final Set<String> controllers;

        Mounted(Path mount, Path own, Set<String> controllers) {
            this.mount = mount;
            this.own = own;
            this.controllers = controllers;
        }

        @Override
        public Path mountPoint() {
            return mount;
        }

        @Override
        public Path ownGroup() {
            return own;
        }
    }

    /** The controllers of the v2 hierarchy, and its kill, freeze and CPU-time files. */
    final class V2 extends Mounted {
        V2(Path mount, Path own, Set<String> controllers) {
            super(mount, own, controllers);
        }

        @Override
        public String name() {
            return "v2";
        }


        @Override
        public boolean has(String controller) {
            // CPU time (cpu.stat's usage_usec) is kept by every v2 group, with or without the
            // cpu controller; the freezer and the kill are the core's own.
            return controllers.contains(controller) || controller.equals("cpuacct") || controller.equals("freezer");
        }

        @Override
        public List<String> limitFiles(CgroupLimits l) {
            List<String> files = new java.util.ArrayList<>();
            if (l.memoryMax() >= 0 && controllers.contains("memory")) {
                files.addAll(List.of("memory.max", Long.toString(l.memoryMax())));
            }
            if (l.tasksMax() >= 0 && controllers.contains("pids")) {
                files.addAll(List.of("pids.max", Long.toString(l.tasksMax())));
            }
            if (l.cpuQuotaMicros() >= 0 && controllers.contains("cpu")) {
                files.addAll(List.of("cpu.max", l.cpuQuotaMicros() + " " + l.cpuPeriodMicros()));
            }
            return files;
        }

        @Override
        public void readUsage(Path group, long[] usage) {
            if (usage[CPU_NANOS] < 0) {
                long micros = CgroupSystem.field(group.resolve("cpu.stat"), "usage_usec");
                usage[CPU_NANOS] = micros < 0 ? -1 : micros * 1000;
            }
            if (controllers.contains("memory")) {
                if (usage[PEAK_MEMORY] < 0) {
                    usage[PEAK_MEMORY] = CgroupSystem.number(group.resolve("memory.peak"));
                }
                if (usage[OOM_KILLS] < 0) {
                    usage[OOM_KILLS] = CgroupSystem.field(group.resolve("memory.events"), "oom_kill");
                }
            }
        }

        @Override
        public boolean freeze(Path group, boolean frozen) {
            if (CgroupGlue.writeFile(group.resolve("cgroup.freeze").toString(), frozen ? "1" : "0") != 0) {
                return false;
            }
            if (frozen) {
                CgroupSystem.awaitField(group.resolve("cgroup.events"), "frozen", 1);
            }
            return true;
        }

        @Override
        public boolean killAll(Path group) {
            // Linux 5.14 and later.
            return CgroupGlue.writeFile(group.resolve("cgroup.kill").toString(), "1") == 0;
        }

        @Override
        public String toString() {
            return "v2 at " + mount + " (controllers: " + (controllers.isEmpty() ? "none" : String.join(" ", controllers)) + ")";
        }
    }

    /** A v1 hierarchy of one or more controllers. */
    final class V1 extends Mounted {
        V1(Path mount, Path own, Set<String> controllers) {
            super(mount, own, controllers);
        }

        @Override
        public String name() {
            return "v1 (" + String.join(",", controllers) + ")";
        }


        @Override
        public boolean has(String controller) {
            return controllers.contains(controller);
        }

        @Override
        public List<String> limitFiles(CgroupLimits l) {
            List<String> files = new java.util.ArrayList<>();
            if (l.memoryMax() >= 0 && controllers.contains("memory")) {
                files.addAll(List.of("memory.limit_in_bytes", Long.toString(l.memoryMax())));
            }
            if (l.tasksMax() >= 0 && controllers.contains("pids")) {
                files.addAll(List.of("pids.max", Long.toString(l.tasksMax())));
            }
            if (l.cpuQuotaMicros() >= 0 && controllers.contains("cpu")) {
                files.addAll(List.of("cpu.cfs_period_us", Long.toString(l.cpuPeriodMicros()),
                        "cpu.cfs_quota_us", Long.toString(l.cpuQuotaMicros())));
            }
            return files;
        }

        @Override
        public void readUsage(Path group, long[] usage) {
            if (controllers.contains("cpuacct") && usage[CPU_NANOS] < 0) {
                usage[CPU_NANOS] = CgroupSystem.number(group.resolve("cpuacct.usage"));
            }
            if (controllers.contains("memory")) {
                if (usage[PEAK_MEMORY] < 0) {
                    usage[PEAK_MEMORY] = CgroupSystem.number(group.resolve("memory.max_usage_in_bytes"));
                }
                if (usage[OOM_KILLS] < 0) {
                    usage[OOM_KILLS] = CgroupSystem.field(group.resolve("memory.oom_control"), "oom_kill");
                }
            }
        }

        @Override
        public boolean freeze(Path group, boolean frozen) {
            if (!controllers.contains("freezer")) {
                return false;
            }
            Path state = group.resolve("freezer.state");
            if (CgroupGlue.writeFile(state.toString(), frozen ? "FROZEN" : "THAWED") != 0) {
                return false;
            }
            long deadline = System.nanoTime() + CgroupSystem.FREEZE_WAIT_NANOS;
            while (frozen && System.nanoTime() < deadline) {
                try {
                    if (Files.readString(state).trim().equals("FROZEN")) {
                        break;
                    }
                } catch (IOException e) {
                    break;
                }
                CgroupSystem.pause();
            }
            return true;
        }

        @Override
        public boolean killAll(Path group) {
            // Frozen, no process can fork or leave; SIGKILL reaches each once it is thawed.
            if (!freeze(group, true)) {
                return false;
            }
            try {
                for (long pid : CgroupSystem.members(group)) {
                    SupervisionGlue.signal(-1, (int) pid, 9);
                }
            } finally {
                freeze(group, false);
            }
            return true;
        }

        @Override
        public String toString() {
            return "v1 " + String.join(",", controllers) + " at " + mount;
        }
    }
}
