package tolvane.tour;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Comparator;
import java.util.stream.Stream;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.NativeProcessException;

/** Tour of the process natives: start, supervise, adopt, signal and release processes. */
final class ProcessTour {
    private ProcessTour() {}

    /** The child JVM of the thread-dump step: says it is ready, then idles. */
    public static final class DumpTarget {
        private DumpTarget() {}

        public static void main(String[] args) throws InterruptedException {
            Thread.currentThread().setName("tour-dump-target");
            System.out.println("READY");
            System.out.flush();
            Thread.sleep(30_000);
        }
    }

    static void run() {
        Path dir = null;
        try {
            dir = Files.createTempDirectory("process-tour");
            Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
            start(dir);
            failedStart();
            adopt();
            threadDump(dir);
        } catch (IOException | InterruptedException | NativeProcessException e) {
            System.out.println("   The process tour failed: " + e);
        } finally {
            removeTree(dir);
        }
    }

    private static void start(Path dir) throws NativeProcessException, IOException {
        boolean root = "root".equals(System.getProperty("user.name"));
        String user = root ? "nobody" : null;
        Tour.step("Starting a process", "UnixProcessGlue.create(executable, argv, envp, workingDirectory, priority,\n"
                + "stdHandleFiles, umask, group, user, processGroup, text, inheritStdHandles, detached)\n"
                + "starts a program and returns a native handle. The child is prepared before its\n"
                + "program runs: nice value (priority - 20), umask, group and user, directory,\n"
                + "process group and the three standard streams ('!' in front of a name truncates).\n"
                + "Here: /bin/sh in a temporary directory, output to out.txt"
                + (root ? ", as user nobody." : " (not root: no user change)."));
        long h = UnixProcessGlue.create("/bin/sh",
                new String[] {"-c", "echo \"I am $(id -un) in $(pwd), GREETING=$GREETING\"; exit 3"},
                new String[] {"GREETING=hello"}, dir.toString(), 20, new String[] {null, "!out.txt", null}, 022,
                null, user, 0, null, false, false);
        System.out.println("   Started process " + UnixProcessGlue.id(h) + "; ping says " + UnixProcessGlue.ping(h)
                + " (1: running, 0: ended).");
        UnixProcessGlue.waitForTermination(h);
        System.out.println("   waitForTermination returned; getExitCode: " + UnixProcessGlue.getExitCode(h));
        UnixProcessGlue.done(h);
        System.out.println("   out.txt: " + Files.readString(dir.resolve("out.txt")).trim());
    }

    private static void failedStart() {
        Tour.step("A start that fails", "The child reports why it could not run its program over a pipe; the\n"
                + "failure arrives as the NativeProcessException subclass of its status, with\n"
                + "the system's error number and text.");
        try {
            UnixProcessGlue.create("/no/such/program", null, null, null, 20, null, 022, null, null, 0, null, false,
                    false);
            System.out.println("   Unexpected: the start succeeded.");
        } catch (NativeProcessException e) {
            System.out.println("   " + e.getClass().getSimpleName() + ": " + e.getMessage());
        }
    }

    private static void adopt() throws IOException, InterruptedException, NativeProcessException {
        Tour.step("Adopting a process by id", "UnixProcessGlue.recreate(pid) takes hold of a running process that this\n"
                + "library did not start; stop sends SIGTERM, kill SIGKILL. The exit code of a\n"
                + "process that is not our child is never learned. Here: a 'sleep 60' from\n"
                + "java.lang.ProcessBuilder.");
        Process sleep = new ProcessBuilder("sleep", "60").start();
        long h = UnixProcessGlue.recreate(Long.toString(sleep.pid()));
        try {
            System.out.println("   Adopted " + UnixProcessGlue.id(h) + "; ping: " + UnixProcessGlue.ping(h));
            UnixProcessGlue.stop(h);
            sleep.waitFor();  // its parent, this JVM's ProcessBuilder, collects it
            System.out.println("   Stopped; ping: " + UnixProcessGlue.ping(h) + "; its parent saw exit value "
                    + sleep.exitValue() + " (128 + 15).");
        } finally {
            UnixProcessGlue.done(h);
            sleep.destroyForcibly();
        }
    }

    private static void threadDump(Path dir) throws IOException, InterruptedException, NativeProcessException {
        Tour.step("Thread dump of a child JVM", "UnixProcessGlue.pokeVMThreadDump sends SIGQUIT: a JVM writes a thread\n"
                + "dump to its standard output and runs on. Here a child JVM started by create\n"
                + "with its output redirected to dump.txt.");
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        long h = UnixProcessGlue.create(java,
                new String[] {"-XX:-UsePerfData", "-cp", System.getProperty("java.class.path"),
                    DumpTarget.class.getName()},
                null, dir.toString(), 20, new String[] {null, "!dump.txt", null}, 022, null, null, 0, null,
                false, false);
        try {
            Path dump = dir.resolve("dump.txt");
            awaitText(dump, "READY");
            UnixProcessGlue.pokeVMThreadDump(h);
            String text = awaitText(dump, "\"tour-dump-target\"");
            try (Stream<String> lines = text.lines()) {
                lines.filter(l -> l.startsWith("Full thread dump") || l.startsWith("\"tour-dump-target\""))
                        .forEach(l -> System.out.println("   dump.txt: " + l));
            }
            System.out.println("   The child JVM runs on; ping: " + UnixProcessGlue.ping(h));
        } finally {
            UnixProcessGlue.kill(h);
            UnixProcessGlue.waitForTermination(h);
            System.out.println("   Killed; getExitCode: " + UnixProcessGlue.getExitCode(h) + " (SIGKILL).");
            UnixProcessGlue.done(h);
        }
    }

    private static String awaitText(Path file, String text) throws IOException, InterruptedException {
        for (int i = 0; i < 400; i++) {
            String content = Files.exists(file) ? Files.readString(file) : "";
            if (content.contains(text)) {
                return content;
            }
            Thread.sleep(25);
        }
        return Files.exists(file) ? Files.readString(file) : "";
    }

    private static void removeTree(Path dir) {
        if (dir == null) {
            return;
        }
        try (Stream<Path> paths = Files.walk(dir)) {
            paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        } catch (IOException e) {
            System.out.println("   Could not remove " + dir + ": " + e);
        }
    }
}
