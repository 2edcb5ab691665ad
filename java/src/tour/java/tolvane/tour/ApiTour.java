package tolvane.tour;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Comparator;
import java.util.stream.Stream;
import tolvane.management.nativ.process.Capability;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.Limit;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.ResourceUsage;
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
            bounded();
            adopt();
            threadDump(dir);
        } catch (IOException | InterruptedException | NativeProcessException e) {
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
                .environment("GREETING=hello from the API")
                .directory(dir)
                .priority(25)
                .standardOutput(out, Redirect.TRUNCATE);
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

    private static void bounded() throws IOException, InterruptedException, NativeProcessException {
        boolean root = "root".equals(CurrentProcess.user());
        Tour.step("A bounded child", "limit(Limit, soft, hard) sets any RLIMIT_* of the child, dieWithServer() kills it\n"
                + "when the server ends (however it ends), noNewPrivileges() and oomScoreAdjust(n)\n"
                + "are the service manager's settings; ambientCapabilities(...) lets a child that\n"
                + "changes its user keep exactly the capabilities named. Once the child has ended,\n"
                + "resourceUsage() tells its CPU time and peak memory (a peak never below the\n"
                + "server's own resident size: the child began in the server's memory).\n"
                + "Here: a shell with at most 16 open files"
                + (root ? ", as nobody keeping CAP_NET_BIND_SERVICE." : "."));
        ProcessRequest request = ProcessRequest.of("/bin/sh", "-c",
                        "grep -E '^(NoNewPrivs|CapEff)' /proc/self/status; grep 'open files' /proc/self/limits;"
                                + " echo oom_score_adj $(cat /proc/self/oom_score_adj)")
                .limit(Limit.OPEN_FILES, 16, 16)
                .limit(Limit.CORE_SIZE, 0, 0)
                .noNewPrivileges()
                .dieWithServer()
                .oomScoreAdjust(500)
                .standardOutput(Redirect.PIPE);
        if (root) {
            request.user("nobody").ambientCapabilities(Capability.NET_BIND_SERVICE);
        }
        try (NativeProcess p = request.start()) {
            for (String line : p.communicate(null).standardOutput(java.nio.charset.StandardCharsets.UTF_8).split("\n")) {
                System.out.println("   " + line.replaceAll("\\s+", " "));
            }
            ResourceUsage used = p.resourceUsage().orElseThrow();
            System.out.println("   used: " + used);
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
                .standardOutput(dump, Redirect.TRUNCATE);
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
