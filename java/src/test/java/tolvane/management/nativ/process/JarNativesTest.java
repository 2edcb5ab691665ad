package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static java.util.stream.Collectors.toSet;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.testing.Privilege;

/**
 * The libraries taken from the jar alone: child JVMs whose class path is the
 * shipped jar (and the test's main class), without tolvane.native.dir.
 */
class JarNativesTest {
    private static final String MAIN = "tolvane.testing.JarLoadMain";

    /** The shipped jar: the first entry of the test class path. */
    private static String jar() {
        return System.getProperty("tolvane.test.classpath").split(":")[0];
    }

    /** What follows the shipped jar on the test class path: the host's LogHelper jar, the tests. */
    private static String testClasses() {
        String classpath = System.getProperty("tolvane.test.classpath");
        return classpath.substring(classpath.indexOf(':') + 1);
    }

    private record Run(int exitCode, String output) {}

    private static Process start(List<String> prefix, List<String> jvmArgs) throws IOException {
        List<String> cmd = new ArrayList<>(prefix);
        cmd.add(System.getProperty("java.home") + "/bin/java");
        cmd.add("-Xcheck:jni");
        cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.add("-XX:-UsePerfData");
        cmd.addAll(jvmArgs);
        cmd.add("-cp");
        cmd.add(jar() + ":" + testClasses());
        cmd.add(MAIN);
        return new ProcessBuilder(cmd).redirectErrorStream(true).start();
    }

    private static Run finish(Process p) throws Exception {
        byte[] out = p.getInputStream().readAllBytes();
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "child JVM did not end");
        return new Run(p.exitValue(), new String(out, StandardCharsets.UTF_8));
    }

    private static Run run(List<String> prefix, String... jvmArgs) throws Exception {
        return finish(start(prefix, List.of(jvmArgs)));
    }

    private static Run runWithCache(Path cache, String... jvmArgs) throws Exception {
        List<String> args = new ArrayList<>(List.of("-D" + NativeLibraries.CACHE_PROPERTY + "=" + cache));
        args.addAll(List.of(jvmArgs));
        return finish(start(List.of(), args));
    }

    private static void assertLoaded(Run run) {
        assertEquals(0, run.exitCode(), run.output());
        assertEquals("exit code 0\nboth loaded\n", run.output(), "nothing but the program's lines, no warning");
    }

    /** The platform directory of the copies: the only one under <cache>/<build>/. */
    private static Path copies(Path cache) throws IOException {
        try (Stream<Path> builds = Files.list(cache)) {
            List<Path> all = builds.toList();
            assertEquals(1, all.size(), all.toString());
            return all.get(0).resolve(JarNatives.platform());
        }
    }

    /** Name, size and bytes of every file in the jar for this platform, from the jar itself. */
    private static Map<String, byte[]> jarFiles() throws IOException {
        Map<String, byte[]> files = new TreeMap<>();
        try (JarFile jar = new JarFile(jar())) {
            String suffix = "/" + JarNatives.platform() + "/";
            jar.stream().filter(e -> !e.isDirectory() && e.getName().contains(suffix)).forEach(e -> {
                try (InputStream in = jar.getInputStream(e)) {
                    files.put(e.getName().substring(e.getName().lastIndexOf('/') + 1), in.readAllBytes());
                } catch (IOException x) {
                    throw new IllegalStateException(x);
                }
            });
        }
        return files;
    }

    private static String mode(Path p) throws IOException {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(p));
    }

    @Test
    void copiesOnceIntoAPrivateDirectoryAndReusesThem(@TempDir Path dir) throws Exception {
        Path cache = dir.resolve("cache");
        assertLoaded(runWithCache(cache));
        Path copies = copies(cache);
        Map<String, byte[]> expected = jarFiles();
        assertEquals(Set.of("libinheritedchannels.so", "libnativeprocess.so"), expected.keySet());
        try (Stream<Path> listed = Files.list(copies)) {
            assertEquals(expected.keySet(), listed.map(p -> p.getFileName().toString()).collect(toSet()),
                    "the two libraries and no temporary file");
        }
        for (Path d : List.of(cache, copies.getParent(), copies)) {
            assertEquals("rwx------", mode(d), d.toString());
        }
        Map<String, Object> before = new TreeMap<>();
        for (Map.Entry<String, byte[]> e : expected.entrySet()) {
            Path copy = copies.resolve(e.getKey());
            assertEquals("r-x------", mode(copy));
            assertTrue(java.util.Arrays.equals(e.getValue(), Files.readAllBytes(copy)), e.getKey());
            before.put(e.getKey(), Files.getAttribute(copy, "unix:ino") + "@" + Files.getLastModifiedTime(copy));
        }

        assertLoaded(runWithCache(cache));
        for (String name : expected.keySet()) {
            Path copy = copies.resolve(name);
            assertEquals(before.get(name), Files.getAttribute(copy, "unix:ino") + "@" + Files.getLastModifiedTime(copy),
                    "a second JVM uses the copy as it is");
        }
    }

    @Test
    void aDamagedCopyIsReplacedBeforeItIsLoaded(@TempDir Path dir) throws Exception {
        Path cache = dir.resolve("cache");
        assertLoaded(runWithCache(cache));
        Path copy = copies(cache).resolve("libnativeprocess.so");
        byte[] original = Files.readAllBytes(copy);
        byte[] damaged = original.clone();
        damaged[damaged.length / 2] ^= 0x5a;  // same size, other bytes
        Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rwx------"));
        Files.write(copy, damaged);
        assertLoaded(runWithCache(cache));
        assertTrue(java.util.Arrays.equals(original, Files.readAllBytes(copy)), "the copy is whole again");

        Path channels = copies(cache).resolve("libinheritedchannels.so");
        Files.setPosixFilePermissions(channels, PosixFilePermissions.fromString("rwx------"));
        Files.write(channels, new byte[100]);  // cut short
        assertLoaded(runWithCache(cache));
        assertEquals(jarFiles().get("libinheritedchannels.so").length,
                Files.size(copies(cache).resolve("libinheritedchannels.so")));
    }

    @Test
    void jvmsStartingAtOnceAllLoadWholeCopies(@TempDir Path dir) throws Exception {
        Path cache = dir.resolve("cache");
        List<Process> jvms = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            jvms.add(start(List.of(), List.of("-D" + NativeLibraries.CACHE_PROPERTY + "=" + cache)));
        }
        for (Process p : jvms) {
            assertLoaded(finish(p));
        }
        Path copies = copies(cache);
        for (Map.Entry<String, byte[]> e : jarFiles().entrySet()) {
            assertTrue(java.util.Arrays.equals(e.getValue(), Files.readAllBytes(copies.resolve(e.getKey()))));
        }
        try (Stream<Path> listed = Files.list(copies)) {
            assertEquals(2, listed.count(), "no temporary file left behind");
        }
    }

    @Test
    void theDefaultCacheIsUnderXdgCacheHome(@TempDir Path dir) throws Exception {
        Run run = run(List.of("env", "XDG_CACHE_HOME=" + dir));
        assertLoaded(run);
        assertTrue(Files.isDirectory(copies(dir.resolve("tolvane-native"))));
    }

    @Test
    void aUserWithoutAHomeGetsAPrivateDirectoryInTheTemporaryOne(@TempDir Path dir) throws Exception {
        Run run = run(List.of("env", "-u", "XDG_CACHE_HOME"), "-Duser.home=/nonexistent/home", "-Djava.io.tmpdir=" + dir);
        assertLoaded(run);
        Path cache = dir.resolve("tolvane-native-" + Files.getAttribute(Path.of("/proc/self"), "unix:uid"));
        assertEquals("rwx------", mode(cache));
        assertTrue(Files.isDirectory(copies(cache)));
        assertFalse(Files.exists(Path.of("/nonexistent/home")), "no home is made up");
    }

    @Test
    void anExplicitDirectoryComesBeforeTheJarAndTheJarBeforeTheLibraryPath(@TempDir Path dir) throws Exception {
        Path cache = dir.resolve("cache");
        Path libs = Path.of(System.getProperty("tolvane.native.dir"));
        assertLoaded(runWithCache(cache, "-D" + NativeLibraries.DIR_PROPERTY + "=" + libs));
        assertFalse(Files.exists(cache), "loaded from the directory named, the jar was not touched");

        // The library path may hold anything installed on the machine: a jar
        // that carries its libraries loads its own.
        Path stranger = Files.createDirectory(dir.resolve("stranger"));
        Files.write(stranger.resolve("libnativeprocess.so"), new byte[] {1, 2, 3});
        assertLoaded(runWithCache(cache, "-Djava.library.path=" + stranger));
        assertTrue(Files.isDirectory(copies(cache)), "loaded from the jar");

        Path empty = Files.createDirectory(dir.resolve("empty"));
        Path untouched = dir.resolve("untouched");
        Run wrong = runWithCache(untouched, "-D" + NativeLibraries.DIR_PROPERTY + "=" + empty);
        assertNotEquals(0, wrong.exitCode());
        assertTrue(wrong.output().contains("Cannot load native library libnativeprocess.so (looked in "
                + NativeLibraries.DIR_PROPERTY + "=" + empty), wrong.output());
        assertFalse(Files.exists(untouched), "a directory that was named is not second-guessed");
    }

    static Stream<Arguments> foreignFiles() {
        String[] identity = NativeLibraries.buildIdentity().split(" ");
        String ours = "these classes are version " + identity[0] + " build " + identity[1];
        return Stream.of(
                Arguments.of("an ELF file without the build's note", "/bin/true",
                        List.of("Refusing native library FAKE (found through " + NativeLibraries.DIR_PROPERTY + "=",
                                "it carries no build identity", ours)),
                Arguments.of("not an ELF file", "/etc/passwd",
                        List.of("Cannot load native library libnativeprocess.so", "cannot read FAKE: not an ELF file")));
    }

    /** What the loader finds is read, not mapped: anything but this build's library is refused by name. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("foreignFiles")
    void aFileThatIsNotThisBuildsLibraryIsRefusedBeforeItIsMapped(String what, String source, List<String> texts,
            @TempDir Path dir) throws Exception {
        Path libs = Files.createDirectory(dir.resolve("libs"));
        Path fake = libs.resolve("libnativeprocess.so");
        Files.copy(Path.of(source), fake);
        Run run = runWithCache(dir.resolve("cache"), "-D" + NativeLibraries.DIR_PROPERTY + "=" + libs);
        assertNotEquals(0, run.exitCode(), run.output());
        for (String text : texts) {
            String shown = text.replace("FAKE", fake.toString());
            assertTrue(run.output().contains(shown), "expected \"" + shown + "\" in\n" + run.output());
        }
    }

    @Test
    void aReadOnlyHomeFallsBackToTheTemporaryDirectory(@TempDir Path dir) throws Exception {
        Path home = Files.createDirectories(dir.resolve("home/.cache")).getParent();
        Files.setPosixFilePermissions(home.resolve(".cache"), PosixFilePermissions.fromString("r-x------"));
        Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("r-x------"));
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        try {
            // Root writes where the mode says no: a read-only bind mount of the home, in a
            // mount namespace of its own, is what refuses root too.
            List<String> prefix = Privilege.isRoot()
                    ? List.of("unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount --bind -o ro " + home + " " + home + " && exec \"$0\" \"$@\"")
                    : List.of();
            List<String> envPrefix = new ArrayList<>(prefix);
            envPrefix.addAll(List.of("env", "-u", "XDG_CACHE_HOME"));
            Run run = run(envPrefix, "-Duser.home=" + home, "-Djava.io.tmpdir=" + tmp);
            assertLoaded(run);
            Path cache = tmp.resolve("tolvane-native-" + Files.getAttribute(Path.of("/proc/self"), "unix:uid"));
            assertTrue(Files.isDirectory(copies(cache)), "the copies went to " + cache);
            assertFalse(Files.exists(home.resolve(".cache/tolvane-native")));
        } finally {
            Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("rwx------"));
            Files.setPosixFilePermissions(home.resolve(".cache"), PosixFilePermissions.fromString("rwx------"));
        }
    }

    static Stream<Arguments> unsafeCaches() {
        return Stream.of(
                Arguments.of("cache writable by others", "chmod 777 CACHE", "CACHE is writable by others (mode 777)"),
                Arguments.of("cache of another user", "chown nobody CACHE", "CACHE belongs to another user"),
                Arguments.of("directory above writable by others", "chmod 777 PARENT",
                        "PARENT, above CACHE, is writable by others (mode 777)"),
                // /tmp: writable by others to root, another user's (root's) to anyone else.
                Arguments.of("cache is a link", "rmdir CACHE; ln -s /tmp CACHE", Privilege.isRoot()
                        ? "CACHE is writable by others" : "CACHE belongs to another user (uid 0)"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unsafeCaches")
    void anUnsafeCacheIsRefusedWithTheReason(String what, String setup, String message, @TempDir Path dir)
            throws Exception {
        if (setup.startsWith("chown")) {
            Privilege.assumeRoot("gives a directory to another user");
        }
        Path parent = Files.createDirectory(dir.resolve("parent"));
        Path cache = Files.createDirectory(parent.resolve("cache"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        String script = setup.replace("CACHE", cache.toString()).replace("PARENT", parent.toString());
        assertEquals(0, new ProcessBuilder("sh", "-c", script).inheritIO().start().waitFor());
        Run run = runWithCache(cache);
        String shown = message.replace("CACHE", cache.toRealPath().toString()).replace("PARENT", parent.toString());
        assertNotEquals(0, run.exitCode());
        assertTrue(run.output().contains("UnsatisfiedLinkError: Cannot load native library libnativeprocess.so"),
                run.output());
        assertTrue(run.output().contains(shown), "expected \"" + shown + "\" in\n" + run.output());
        try (Stream<Path> made = Files.list(cache.toRealPath())) {
            assertTrue(made.noneMatch(p -> p.getFileName().toString().matches("[0-9.]+-[0-9a-f]{8}")),
                    what + ": nothing was copied");
        }
    }

    @Test
    void aCacheOnANoexecMountIsRefused(@TempDir Path dir) throws Exception {
        Privilege.assumeRoot("mounts a noexec file system");
        Path mount = Files.createDirectory(dir.resolve("noexec"));
        // In a mount namespace of its own: nothing to unmount afterwards, whatever happens.
        Run run = run(List.of("unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o noexec,size=16m tmpfs " + mount + " && exec \"$0\" \"$@\""),
                "-D" + NativeLibraries.CACHE_PROPERTY + "=" + mount.resolve("cache"));
        assumeTrue(run.exitCode() == 0 || run.output().contains("UnsatisfiedLinkError"),
                "no mount namespace with a tmpfs of its own here: " + run.output());
        assertNotEquals(0, run.exitCode());
        assertTrue(run.output().contains("its file system is mounted noexec"), run.output());
    }

    @Test
    void aProcessorTheJarDoesNotCarryIsNamed(@TempDir Path dir) throws Exception {
        Run run = runWithCache(dir.resolve("cache"), "-Dos.arch=s390x");
        assertNotEquals(0, run.exitCode());
        assertTrue(run.output().contains("not for linux-s390x"), run.output());
        String carried = run.output().replaceAll("(?s).*the jar carries native files for (.*) only, not for.*", "$1");
        assertTrue(List.of(carried.split(", ")).contains(JarNatives.platform()), run.output());
    }
}
