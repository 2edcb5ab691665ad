package tolvane.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * A child JVM (with -Xcheck:jni, like {@link ChildJvm}) in conditions the test's
 * own process must never be put in: an environment of the test's choosing, other
 * user and group ids, or a private {@code /etc}.
 *
 * <p>A private {@code /etc} is a directory of the test whose entries replace those
 * of the same name; every other entry still leads to the real one. It is
 * bind-mounted over {@code /etc} in a mount namespace of the child's own, so the
 * real files and every other process are never affected.
 */
public final class IsolatedJvm {
    /** Exit code of the child when no private mount namespace could be made. */
    public static final int NO_NAMESPACE = 77;

    private final Map<String, String> env = new LinkedHashMap<>();
    private final List<String> wrapper = new ArrayList<>();
    private final List<String> jvmArgs = new ArrayList<>();
    private boolean clearEnvironment;
    private Path etcWork;
    private String runAs;

    /** Adds (or replaces) one variable of the child's environment. */
    public IsolatedJvm env(String name, String value) {
        env.put(name, value);
        return this;
    }

    /** Starts the child with only the variables given by {@link #env}. */
    public IsolatedJvm clearEnvironment() {
        clearEnvironment = true;
        return this;
    }

    /** A command (and its arguments) that starts the JVM, as {@code /usr/bin/env A=b} would. */
    public IsolatedJvm wrapper(String... command) {
        wrapper.addAll(List.of(command));
        return this;
    }

    public IsolatedJvm jvmArg(String arg) {
        jvmArgs.add(arg);
        return this;
    }

    /** Runs the child with real, effective and saved ids uid and gid, and no supplementary groups. */
    public IsolatedJvm runAs(int uid, int gid) {
        runAs = uid + ":" + gid;
        return this;
    }

    /**
     * Runs the child with {@code work/etc} in place of {@code /etc}; the test puts
     * its replacements there before {@link #run}.
     */
    public IsolatedJvm privateEtc(Path work) {
        etcWork = work;
        return this;
    }

    /** The directory whose entries replace those of {@code /etc}. */
    public static Path etcOf(Path work) throws IOException {
        return Files.createDirectories(work.resolve("etc"));
    }

    /** True when the child could not get its private mount namespace (no privilege for it). */
    public static boolean namespaceUnavailable(ChildJvm.Result result) {
        return result.exitCode() == NO_NAMESPACE || result.output().startsWith("unshare:");
    }

    public ChildJvm.Result run(String mainClass, String... args) throws IOException, InterruptedException {
        if (runAs == null) {
            return run(null, mainClass, args);
        }
        // Another user may not reach the build tree (a checkout in a home
        // directory of mode 700): that child gets copies in a directory of its own.
        Path stage = Files.createTempDirectory("isolated-jvm");
        try {
            Files.setPosixFilePermissions(stage, PosixFilePermissions.fromString("rwxr-xr-x"));
            return run(stage, mainClass, args);
        } finally {
            removeTree(stage);
        }
    }

    private ChildJvm.Result run(Path stage, String mainClass, String... args)
            throws IOException, InterruptedException {
        String nativeDir = System.getProperty("tolvane.native.dir");
        String hooks = System.getProperty("tolvane.test.hooks");
        String classpath = System.getProperty("tolvane.test.classpath");
        if (stage != null) {
            nativeDir = copy(Path.of(nativeDir), stage.resolve("lib")).toString();
            // The hooks library finds the libraries it links with by its
            // run path into the build tree: here, by the library path.
            hooks = copy(Path.of(hooks), stage.resolve("lib")).resolve(Path.of(hooks).getFileName()).toString();
            List<String> entries = new ArrayList<>();
            int i = 0;
            for (String entry : classpath.split(":")) {
                Path to = stage.resolve("cp" + i++);
                entries.add(Files.isDirectory(Path.of(entry)) ? copy(Path.of(entry), to).toString()
                        : copy(Path.of(entry), to).resolve(Path.of(entry).getFileName()).toString());
            }
            classpath = String.join(":", entries);
        }
        List<String> cmd = new ArrayList<>();
        if (etcWork != null) {
            Path farm = etcOf(etcWork);
            Path real = Files.createDirectories(etcWork.resolve("real"));
            linkTheRest(farm, real);
            for (Path p : List.of(etcWork, farm, real)) {
                Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rwxr-xr-x"));
            }
            cmd.addAll(List.of("/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "/usr/bin/mount --bind /etc \"$1\" && /usr/bin/mount --bind \"$2\" /etc || exit "
                            + NO_NAMESPACE + "; shift 2; exec \"$@\"",
                    "sh", real.toString(), farm.toString()));
        }
        if (runAs != null) {
            String[] ids = runAs.split(":");
            cmd.addAll(List.of("/usr/bin/setpriv", "--reuid=" + ids[0], "--regid=" + ids[1], "--clear-groups", "--"));
        }
        cmd.addAll(wrapper);
        cmd.add(System.getProperty("java.home") + "/bin/java");
        cmd.add("-Xcheck:jni");
        // JDK 22 and later warn about JNI libraries loaded without it; JDK 17 accepts it.
        cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.add("-XX:-UsePerfData");
        cmd.add("-Dtolvane.native.dir=" + nativeDir);
        cmd.add("-Dtolvane.test.hooks=" + hooks);
        cmd.add("-cp");
        cmd.add(classpath);
        cmd.addAll(jvmArgs);
        cmd.add(mainClass);
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        if (stage != null) {
            pb.directory(stage.toFile());
        }
        if (clearEnvironment) {
            pb.environment().clear();
        }
        pb.environment().putAll(env);
        if (stage != null) {
            pb.environment().put("LD_LIBRARY_PATH", nativeDir);
        }
        Process p = pb.start();
        byte[] out = p.getInputStream().readAllBytes();
        if (!p.waitFor(120, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException("child JVM did not end");
        }
        return new ChildJvm.Result(p.exitValue(), new String(out, StandardCharsets.UTF_8));
    }

    // Copies a file, or a directory's files, into `to` (made readable by all).
    private static Path copy(Path from, Path to) throws IOException {
        Files.createDirectories(to);
        Files.setPosixFilePermissions(to, PosixFilePermissions.fromString("rwxr-xr-x"));
        if (!Files.isDirectory(from)) {
            if (!Files.exists(to.resolve(from.getFileName()))) {
                readableCopy(from, to.resolve(from.getFileName()));
            }
            return to;
        }
        try (Stream<Path> paths = Files.walk(from)) {
            for (Path p : (Iterable<Path>) paths::iterator) {
                Path target = to.resolve(from.relativize(p).toString());
                if (Files.isDirectory(p)) {
                    Files.createDirectories(target);
                    Files.setPosixFilePermissions(target, PosixFilePermissions.fromString("rwxr-xr-x"));
                } else if (!Files.exists(target)) {
                    readableCopy(p, target);
                }
            }
        }
        return to;
    }

    private static void readableCopy(Path from, Path to) throws IOException {
        Files.copy(from, to);
        Files.setPosixFilePermissions(to, PosixFilePermissions.fromString("rw-r--r--"));
    }

    private static void removeTree(Path dir) throws IOException {
        try (Stream<Path> paths = Files.walk(dir)) {
            paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    // Every entry of the real /etc that the test did not replace becomes a
    // link into the real /etc, which the child finds mounted at `real`.
    private static void linkTheRest(Path farm, Path real) throws IOException {
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(Path.of("/etc"))) {
            for (Path entry : entries) {
                Path name = entry.getFileName();
                if (!Files.exists(farm.resolve(name), LinkOption.NOFOLLOW_LINKS)) {
                    Files.createSymbolicLink(farm.resolve(name), real.resolve(name));
                }
            }
        }
    }
}
