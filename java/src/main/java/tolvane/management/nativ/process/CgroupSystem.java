package tolvane.management.nativ.process;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * The control-group hierarchies mounted for this process, found once from
 * {@code /proc/self/mountinfo} and {@code /proc/self/cgroup}: the v2 hierarchy, if any, and
 * each v1 hierarchy with its controllers. A controller is used where it lives: v2 when the v2
 * hierarchy lists it in its {@code cgroup.controllers}, else the v1 hierarchy it is bound to.
 */
final class CgroupSystem {
    static final long FREEZE_WAIT_NANOS = 2_000_000_000L;
    private static final Logger LOG = Logger.getLogger("tolvane.management.nativ.process.NativeProcess");
    /** The controllers a v1 mount's options can name; the other options (xattr, name=...) are none. */
    private static final Set<String> V1_CONTROLLERS = Set.of("cpu", "cpuacct", "cpuset", "memory", "devices",
            "freezer", "net_cls", "net_prio", "blkio", "perf_event", "hugetlb", "pids", "rdma", "misc", "debug");

    /** The v2 hierarchy, or null. */
    final CgroupHierarchy.V2 v2;
    /** The v1 hierarchies, by controller (one hierarchy may hold several). */
    final Map<String, CgroupHierarchy.V1> v1;

    private CgroupSystem(CgroupHierarchy.V2 v2, Map<String, CgroupHierarchy.V1> v1) {
        this.v2 = v2;
        this.v1 = v1;
    }

    private static final class Holder {
        static final CgroupSystem SYSTEM = detect();
    }

    /** This process's hierarchies, found on first use; the trace says which are used for what. */
    static CgroupSystem get() {
        return Holder.SYSTEM;
    }

    private static CgroupSystem detect() {
        List<String> mounts;
        List<String> own;
        try {
            mounts = Files.readAllLines(Path.of("/proc/self/mountinfo"));
            own = Files.readAllLines(Path.of("/proc/self/cgroup"));
        } catch (IOException e) {
            mounts = List.of();
            own = List.of();
        }
        CgroupSystem s = parse(mounts, own);
        if (LOG.isLoggable(Level.FINE)) {
            LOG.fine("Control groups: " + s.describe());
        }
        return s;
    }

    /** The hierarchies of these mountinfo and cgroup lines. */
    static CgroupSystem parse(List<String> mountinfo, List<String> selfCgroup) {
        Map<String, String> ownPaths = new LinkedHashMap<>();
        for (String line : selfCgroup) {
            String[] f = line.split(":", 3);
            if (f.length == 3) {
                ownPaths.put(f[1], f[2]);  // "" for v2, "cpu,cpuacct" or "memory" for v1
            }
        }
        CgroupHierarchy.V2 v2 = null;
        Map<String, CgroupHierarchy.V1> v1 = new LinkedHashMap<>();
        for (String line : mountinfo) {
            int dash = line.indexOf(" - ");
            if (dash < 0) {
                continue;
            }
            String[] left = line.substring(0, dash).split(" ");
            String[] right = line.substring(dash + 3).split(" ");
            if (left.length < 5 || right.length < 3) {
                continue;
            }
            String root = unescape(left[3]);
            Path mount = Path.of(unescape(left[4]));
            if (right[0].equals("cgroup2") && v2 == null) {
                Path ownDir = within(mount, root, ownPaths.get(""));
                v2 = new CgroupHierarchy.V2(mount, ownDir, words(mount.resolve("cgroup.controllers")));
            } else if (right[0].equals("cgroup")) {
                Set<String> controllers = new LinkedHashSet<>();
                for (String option : right[2].split(",")) {
                    if (V1_CONTROLLERS.contains(option)) {
                        controllers.add(option);
                    }
                }
                if (controllers.isEmpty() || v1.containsKey(controllers.iterator().next())) {
                    continue;  // a named hierarchy without controllers, or a second mount of one
                }
                Path ownDir = within(mount, root, ownPaths.get(String.join(",", controllers)));
                CgroupHierarchy.V1 h = new CgroupHierarchy.V1(mount, ownDir, controllers);
                for (String c : controllers) {
                    v1.put(c, h);
                }
            }
        }
        return new CgroupSystem(v2, v1);
    }

    /**
     * The hierarchy that holds {@code controller} for a group of a child's own: v2 where it
     * lives there, else its v1 hierarchy; null when none does.
     */
    CgroupHierarchy holding(String controller) {
        if (v2 != null && v2.has(controller)) {
            return v2;
        }
        return v1.get(controller);
    }

    /** The hierarchy whose mount holds {@code dir}, or null. */
    CgroupHierarchy containing(Path dir) {
        CgroupHierarchy best = null;
        List<CgroupHierarchy> all = new ArrayList<>(new LinkedHashSet<>(v1.values()));
        if (v2 != null) {
            all.add(v2);
        }
        for (CgroupHierarchy h : all) {
            if (dir.startsWith(h.mountPoint())
                    && (best == null || h.mountPoint().getNameCount() > best.mountPoint().getNameCount())) {
                best = h;
            }
        }
        return best;
    }

    /** What the trace says: the hierarchies, and which one each controller of a group uses. */
    String describe() {
        StringBuilder b = new StringBuilder();
        b.append(v2 == null ? "no v2 hierarchy" : v2.toString());
        for (CgroupHierarchy.V1 h : new LinkedHashSet<>(v1.values())) {
            b.append("; ").append(h);
        }
        b.append("; a group of a child's own uses");
        for (String c : List.of("memory", "pids", "cpu", "cpuacct", "freezer")) {
            CgroupHierarchy h = holding(c);
            b.append(' ').append(c).append(": ").append(h == null ? "none" : h.name()).append(',');
        }
        b.setLength(b.length() - 1);
        return b.toString();
    }

    // The directory of the hierarchy path `path` under a mount of the hierarchy's `root`.
    private static Path within(Path mount, String root, String path) {
        if (path == null) {
            return mount;
        }
        if (!root.equals("/") && (path.equals(root) || path.startsWith(root + "/"))) {
            path = path.substring(root.length());
        }
        String relative = path.startsWith("/") ? path.substring(1) : path;
        return relative.isEmpty() ? mount : mount.resolve(relative);
    }

    // mountinfo writes space, tab, newline and backslash as \ooo.
    private static String unescape(String s) {
        if (s.indexOf('\\') < 0) {
            return s;
        }
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '\\' && i + 3 < s.length()) {
                try {
                    b.append((char) Integer.parseInt(s.substring(i + 1, i + 4), 8));
                    i += 3;
                    continue;
                } catch (NumberFormatException | IndexOutOfBoundsException e) {
                    // not an escape: taken as it is
                }
            }
            b.append(c);
        }
        return b.toString();
    }

    private static Set<String> words(Path file) {
        try {
            String text = Files.readString(file).trim();
            return text.isEmpty() ? Set.of() : new LinkedHashSet<>(List.of(text.split("\\s+")));
        } catch (IOException e) {
            return Set.of();
        }
    }

    /** The number a control file holds; -1 when it cannot be read. */
    static long number(Path file) {
        try {
            return Long.parseLong(Files.readString(file).trim());
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
    }

    /** The number after {@code key} on its line of a "key value" file; -1 when none. */
    static long field(Path file, String key) {
        try {
            for (String line : Files.readAllLines(file)) {
                if (line.startsWith(key + " ")) {
                    return Long.parseLong(line.substring(key.length() + 1).trim());
                }
            }
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
        return -1;
    }

    /** Waits (at most {@link #FREEZE_WAIT_NANOS}) until {@code key} reads {@code value}. */
    static boolean awaitField(Path file, String key, long value) {
        long deadline = System.nanoTime() + FREEZE_WAIT_NANOS;
        do {
            if (field(file, key) == value) {
                return true;
            }
            pause();
        } while (System.nanoTime() < deadline);
        return false;
    }

    /** A short pause between two looks at a control file: the kernel freezes within milliseconds. */
    static void pause() {
        java.util.concurrent.locks.LockSupport.parkNanos(200_000);
    }

    /** The process ids in {@code group} ({@code cgroup.procs}); empty when it is gone. */
    static List<Long> members(Path group) {
        List<Long> pids = new ArrayList<>();
        try {
            for (String line : Files.readAllLines(group.resolve("cgroup.procs"))) {
                if (!line.isBlank()) {
                    pids.add(Long.parseLong(line.trim()));
                }
            }
        } catch (IOException | NumberFormatException e) {
            // gone: nothing in it
        }
        return pids;
    }
}
