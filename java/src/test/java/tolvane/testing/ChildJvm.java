package tolvane.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** Runs a main class of the test classpath in a child JVM with -Xcheck:jni. */
public final class ChildJvm {
    /** Exit code and combined output of a child JVM. */
    public record Result(int exitCode, String output) {
        /** True when the child printed any -Xcheck:jni warning. */
        public boolean hasJniWarnings() {
            return output.contains("WARNING in native method") || output.contains("FATAL ERROR in native method");
        }
    }

    private ChildJvm() {}

    public static Result run(Map<String, String> env, List<String> jvmArgs, String mainClass, String... args)
            throws IOException, InterruptedException {
        return run(List.of(), env, jvmArgs, mainClass, args);
    }

    /** {@link #run(List, Map, List, String, String...)}: the name the supervision tests use. */
    public static Result runUnder(List<String> prefix, Map<String, String> env, List<String> jvmArgs, String mainClass,
            String... args) throws IOException, InterruptedException {
        return run(prefix, env, jvmArgs, mainClass, args);
    }

    /** As {@link #run(Map, List, String, String...)}, with the JVM started by the command {@code prefix} (e.g. unshare). */
    public static Result run(List<String> prefix, Map<String, String> env, List<String> jvmArgs, String mainClass,
            String... args) throws IOException, InterruptedException {
        Process p = start(prefix, env, jvmArgs, mainClass, args);
        byte[] out = p.getInputStream().readAllBytes();
        if (!p.waitFor(120, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException("child JVM did not end");
        }
        return new Result(p.exitValue(), new String(out, StandardCharsets.UTF_8));
    }

    /** The child JVM of {@link #run(List, Map, List, String, String...)}, started and left running (output and error merged). */
    public static Process start(List<String> prefix, Map<String, String> env, List<String> jvmArgs, String mainClass,
            String... args) throws IOException {
        List<String> cmd = new ArrayList<>(prefix);
        cmd.add(System.getProperty("java.home") + "/bin/java");
        cmd.add("-Xcheck:jni");
        // JDK 22 and later warn about JNI libraries loaded without it; JDK 17 accepts it.
        cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.add("-XX:-UsePerfData"); // no /tmp/hsperfdata_<user> left behind
        cmd.add("-Dtolvane.native.dir=" + System.getProperty("tolvane.native.dir"));
        cmd.add("-Dtolvane.test.hooks=" + System.getProperty("tolvane.test.hooks"));
        cmd.add("-Dtolvane.test.classpath=" + System.getProperty("tolvane.test.classpath"));
        cmd.add("-cp");
        cmd.add(System.getProperty("tolvane.test.classpath"));
        cmd.addAll(jvmArgs);
        cmd.add(mainClass);
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        pb.environment().putAll(env);
        return pb.start();
    }
}
