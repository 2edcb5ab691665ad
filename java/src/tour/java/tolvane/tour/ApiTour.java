package tolvane.tour;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Comparator;
import java.util.stream.Stream;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.NativeProcessException;

/** The public Java API for processes: ProcessRequest and NativeProcess. */
final class ApiTour {
    private ApiTour() {}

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
            dir = Files.createTempDirectory("api-tour");
            // The child may run as another user, who writes its output here.
            Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxrwxrwx"));
            liveTrace();
            start(dir);
            failedStart();
            adopt();
            threadDump(dir);
        } catch (IOException | InterruptedException e) {
            System.out.println("   The process tour failed: " + e);
        } finally {
            removeTree(dir);
        }
    }

    private static void liveTrace() throws NativeProcessException {
        Tour.step("Tracing, live", "The trace of one call: CurrentProcess.user() with the\n"
                + "library's logger at FINER. (Inside the JVM the native side filters nothing.)");
        Tour.withTrace(() -> {
            try {
                CurrentProcess.user();
            } catch (NativeProcessException e) {
                throw new IllegalStateException(e);
            }
        });
    }

    private static void start(Path dir) throws NativeProcessException, IOException, InterruptedException {
        boolean root = "root".equals(CurrentProcess.user());
        Tour.step("Starting a process", "ProcessRequest describes a start: executable and arguments, environment\n"
                + "entries (NAME=value sets, NAME removes), directory, priority (0-39, nice =\n"
                + "priority - 20), umask, user and group, process group, the three standard\n"
                + "streams (append or truncate) or the server's own, detached. It checks what Java\n"
                + "can before any native call. start() gives a NativeProcess: pid, isRunning,\n"
                + "waitFor, exitCode, stop, kill, requestThreadDump; close() lets go of it.\n"
                + "Here: /bin/sh in a temporary directory at nice 5, output to out.txt"
                + (root ? ", as user nobody." : " (as root it would also run as nobody)."));
        Path out = dir.resolve("out.txt");
        ProcessRequest request = ProcessRequest.of("/bin/sh", "-c",
                        "echo \"I am $(id -un) in $(pwd) at nice $(cut -d' ' -f19 /proc/self/stat),"
                                + " GREETING=$GREETING\"; exit 3")
                .environment("GREETING", "hello from the API")
                .directory(dir)
                .priority(25)
                .standardOutput(Redirect.to(out));
        if (root) {
            request.user("nobody");
        }
        NativeProcess p = request.start();
        try (p) {
            System.out.println("   started pid " + p.pid() + "; running: " + p.isRunning());
            p.waitFor();
            System.out.println("   waitFor() returned; exit code " + p.exitCode());
        }
        System.out.println("   out.txt: " + Files.readString(out).trim());
        try {
            p.isRunning();
        } catch (IllegalStateException e) {
            System.out.println("   after close(): IllegalStateException: " + e.getMessage());
        }
        try {
            ProcessRequest.of("/bin/true").priority(40);
        } catch (IllegalArgumentException e) {
            System.out.println("   checked before any native call: " + e.getMessage());
        }
    }

    private static void failedStart() {
        Tour.step("A start that fails", "The child reports why it could not run its program; the failure arrives\n"
                + "as the NativeProcessException subclass of its cause, with the system's error\n"
                + "number and text.");
        try (NativeProcess p = ProcessRequest.of("/no/such/program").start()) {
            System.out.println("   Unexpected: the start succeeded (pid " + p.pid() + ").");
        } catch (NativeProcessException e) {
            System.out.println("   " + e.getClass().getSimpleName() + ": " + e.getMessage());
        }
    }

    private static void adopt() throws IOException, InterruptedException, NativeProcessException {
        Tour.step("Adopting a process by id", "NativeProcess.adopt(pid) takes hold of a running process that this\n"
                + "library did not start; stop() sends SIGTERM, kill() SIGKILL. The exit code of a\n"
                + "process that is not our child is never learned. Here: a 'sleep 60' from\n"
                + "java.lang.ProcessBuilder.");
        Process sleep = new ProcessBuilder("sleep", "60").start();
        try (NativeProcess p = NativeProcess.adopt(sleep.pid())) {
            System.out.println("   adopted " + p.pid() + "; running: " + p.isRunning());
            p.stop();
            sleep.waitFor(); // its parent, this JVM's ProcessBuilder, collects it
            System.out.println("   stopped; running: " + p.isRunning() + "; its parent saw exit value "
                    + sleep.exitValue() + " (128 + 15).");
        } finally {
            sleep.destroyForcibly();
        }
    }

    private static void threadDump(Path dir) throws IOException, InterruptedException, NativeProcessException {
        Tour.step("Thread dump of a child JVM", "requestThreadDump() sends SIGQUIT: a JVM writes a thread dump to its\n"
                + "standard output and runs on. Here a child JVM with its output in dump.txt.");
        Path dump = dir.resolve("dump.txt");
        ProcessRequest request = ProcessRequest.of(System.getProperty("java.home") + "/bin/java",
                        "-XX:-UsePerfData", "-cp", System.getProperty("java.class.path"), DumpTarget.class.getName())
                .directory(dir)
                .standardOutput(Redirect.to(dump));
        try (NativeProcess p = request.start()) {
            try {
                awaitText(dump, "READY");
                p.requestThreadDump();
                String text = awaitText(dump, "\"tour-dump-target\"");
                try (Stream<String> lines = text.lines()) {
                    lines.filter(l -> l.startsWith("Full thread dump") || l.startsWith("\"tour-dump-target\""))
                            .forEach(l -> System.out.println("   dump.txt: " + l));
                }
                System.out.println("   the child JVM runs on: " + p.isRunning());
            } finally {
                p.kill();
                p.waitFor();
                System.out.println("   killed; exit code " + p.exitCode() + " (SIGKILL).");
            }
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

    static void removeTree(Path dir) {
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
