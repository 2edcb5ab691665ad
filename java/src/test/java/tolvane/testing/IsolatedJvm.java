package tolvane.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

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
        cmd.add("-Dtolvane.native.dir=" + System.getProperty("tolvane.native.dir"));
        cmd.add("-Dtolvane.test.hooks=" + System.getProperty("tolvane.test.hooks"));
        cmd.add("-cp");
        cmd.add(System.getProperty("tolvane.test.classpath"));
        cmd.addAll(jvmArgs);
        cmd.add(mainClass);
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        if (clearEnvironment) {
            pb.environment().clear();
        }
        pb.environment().putAll(env);
        Process p = pb.start();
        byte[] out = p.getInputStream().readAllBytes();
        if (!p.waitFor(120, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException("child JVM did not end");
        }
        return new ChildJvm.Result(p.exitValue(), new String(out, StandardCharsets.UTF_8));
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
