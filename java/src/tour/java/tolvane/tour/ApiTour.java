package tolvane.tour;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Stream;
import tolvane.management.nativ.process.Capability;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.Limit;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessOutput;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.ResourceUsage;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.ProcessTimeoutException;
import tolvane.management.nativ.process.exception.StartFailedException;
import tolvane.management.nativ.process.exception.UnexpectedExitException;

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
            runInOneCall();
            start(dir);
            failedStart();
            pipes();
            onExitAndStop();
            bounded();
            adopt();
            adoptFromPidFile(dir);
            threadDump(dir);
        } catch (IOException | InterruptedException | TimeoutException e) {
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
                + "variables (environment(name, value) sets, removeEnvironment(name) removes,\n"
                + "environment(Map) adds, replaceEnvironment(Map) replaces), directory, priority\n"
                + "(0-39, nice = priority - 20), umask, user and group, process group, the three\n"
                + "standard streams as values (Redirect.from/to/appendTo(path), PIPE, INHERIT,\n"
                + "DISCARD; the last call wins), detached. It checks what Java can before any\n"
                + "native call, and toString() describes it (never environment values). start()\n"
                + "gives a NativeProcess: pid, isRunning, waitFor, exitCode, stop, kill,\n"
                + "requestThreadDump; close() lets go of it, and its status stays readable.\n"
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
        System.out.println("   " + request);
        NativeProcess p = request.start();
        try (p) {
            System.out.println("   started pid " + p.pid() + "; running: " + p.isRunning());
            p.waitFor();
            System.out.println("   waitFor() returned; exit code " + p.exitCode());
        }
        System.out.println("   out.txt: " + Files.readString(out).trim());
        System.out.println("   after close(): " + p + "; exitStatus() " + p.exitStatus().orElseThrow());
        try {
            p.waitFor();
        } catch (IllegalStateException e) {
            System.out.println("   but a wait after close(): IllegalStateException: " + e.getMessage());
        }
        try {
            ProcessRequest.of("/bin/true").priority(40);
        } catch (IllegalArgumentException e) {
            System.out.println("   checked before any native call: " + e.getMessage());
        }
    }

    private static void runInOneCall() throws IOException, InterruptedException, TimeoutException {
        Tour.step("Running a command in one call", "run(timeout) starts the command, reads its standard output and error,\n"
                + "waits and returns them with the exit status; checkSuccess() (or\n"
                + "requireExitCode(codes...)) throws with the output in the message otherwise. A\n"
                + "process that outlives the time-out is killed and collected.");
        ProcessOutput uname = ProcessRequest.of("uname", "-sr").run(Duration.ofSeconds(10)).checkSuccess();
        System.out.println("   uname -sr: " + uname.standardOutput(StandardCharsets.UTF_8).strip() + " ("
                + uname.exitStatus() + ")");
        try {
            ProcessRequest.of("/bin/sh", "-c", "echo checking; echo no such thing >&2; exit 2").run(Duration.ofSeconds(10))
                    .checkSuccess();
        } catch (UnexpectedExitException e) {
            System.out.println("   checkSuccess(): " + e.getMessage());
        }
        try {
            ProcessRequest.of("/bin/sh", "-c", "echo started; exec sleep 60").run(Duration.ofMillis(500));
        } catch (ProcessTimeoutException e) {
            System.out.println("   " + e.getMessage() + ": " + e.output().exitStatus() + ", its output so far: "
                    + e.output().standardOutput(StandardCharsets.UTF_8).strip());
        }
        ProcessRequest.of("/bin/sh", "-c", "echo first line; echo second line")
                .onOutputLine(line -> System.out.println("   line consumer: " + line), StandardCharsets.UTF_8)
                .run(Duration.ofSeconds(10));
    }

    private static void failedStart() {
        Tour.step("A start that fails", "The child reports why it could not run its program; the failure arrives\n"
                + "as the StartFailedException subclass of its cause (an IOException), with its\n"
                + "status(), the system's errno() and the system's text.");
        try (NativeProcess p = ProcessRequest.of("/no/such/program").start()) {
            System.out.println("   Unexpected: the start succeeded (pid " + p.pid() + ").");
        } catch (StartFailedException e) {
            System.out.println("   " + e.getClass().getSimpleName() + " (status " + e.status() + ", errno " + e.errno()
                    + "): " + e.getMessage());
        }
    }

    private static void pipes() throws IOException, InterruptedException {
        Tour.step("Pipes, and communicate with a time-out", "Redirect.PIPE links a stream to the server: streams and selectable\n"
                + "channels of the NativeProcess. communicate(input, timeout) writes the input,\n"
                + "reads both outputs at once in the calling thread and waits for the end; when\n"
                + "the time runs out it keeps what it has, and the next call goes on from there.\n"
                + "Here: sort, whose input arrives in full, then a shell that answers late.");
        try (NativeProcess sort = ProcessRequest.of("sort").standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE)
                .start()) {
            ProcessOutput out = sort.communicate("pear\napple\nfig\n".getBytes(StandardCharsets.UTF_8),
                    Duration.ofSeconds(10));
            System.out.println("   sort: " + out.standardOutput(StandardCharsets.UTF_8).strip().replace('\n', ' ')
                    + " (" + out.exitStatus() + ")");
        } catch (TimeoutException e) {
            System.out.println("   sort did not answer in time: " + e.getMessage());
        }
        try (NativeProcess late = ProcessRequest.of("/bin/sh", "-c", "echo early; sleep 1; echo late")
                .standardOutput(Redirect.PIPE).start()) {
            try {
                late.communicate(null, Duration.ofMillis(300));
            } catch (TimeoutException e) {
                System.out.println("   after 300 ms: " + e.getMessage());
            }
            ProcessOutput all = late.communicate(null, Duration.ofSeconds(10));
            System.out.println("   the next call has it all: " + all.standardOutput(StandardCharsets.UTF_8).strip()
                    .replace('\n', ' '));
        } catch (TimeoutException e) {
            System.out.println("   Unexpected: " + e.getMessage());
        }
    }

    private static void onExitAndStop() throws IOException, InterruptedException {
        Tour.step("Waiting without a thread, and stopping", "onExit() is a CompletableFuture of the end (its actions run in the common\n"
                + "pool); one reaper thread learns of every end. stop(grace) sends SIGTERM and,\n"
                + "when the process has not ended within the grace, SIGKILL. exitCode() is the\n"
                + "shell's (128 + the signal), exitStatus() tells exactly what happened.");
        try (NativeProcess quick = ProcessRequest.of("sleep", "0.2").start();
                NativeProcess stubborn = ProcessRequest.of("/bin/sh", "-c", "trap '' TERM; exec sleep 60").start()) {
            CompletableFuture<NativeProcess> ended = quick.onExit()
                    .whenComplete((q, e) -> System.out.println("   onExit: pid " + q.pid() + " " + q.exitStatus().orElseThrow()));
            ended.get(10, TimeUnit.SECONDS);
            boolean onTerm = stubborn.stop(Duration.ofMillis(500));
            System.out.println("   stop(500 ms) of a process that ignores SIGTERM: ended on SIGTERM " + onTerm + "; "
                    + stubborn.exitStatus().orElseThrow() + ", exitCode() " + stubborn.exitCode());
        } catch (java.util.concurrent.ExecutionException | TimeoutException e) {
            System.out.println("   Unexpected: " + e);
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

    private static void adoptFromPidFile(Path dir) throws IOException, InterruptedException {
        Tour.step("Adopting from a pid file", "A process id alone may name another process once the first has ended;\n"
                + "with its start time (startTime(), clock ticks after boot; startInstant() on the\n"
                + "wall clock) adopt(pid, startTime) refuses a process that got the id later.");
        Path pidFile = dir.resolve("worker.pid");
        try (NativeProcess worker = ProcessRequest.of("sleep", "60").start()) {
            Files.writeString(pidFile, worker.pid() + " " + worker.startTime());
            System.out.println("   worker.pid: " + Files.readString(pidFile) + " (started " + worker.startInstant() + ")");
            List<String> saved = List.of(Files.readString(pidFile).split(" "));
            try (NativeProcess again = NativeProcess.adopt(Long.parseLong(saved.get(0)), Long.parseLong(saved.get(1)))) {
                System.out.println("   adopt(pid, startTime): " + again);
            }
            try (NativeProcess wrong = NativeProcess.adopt(worker.pid(), worker.startTime() + 1)) {
                System.out.println("   Unexpected: adopted with another start time: " + wrong);
            } catch (NativeProcessException e) {
                System.out.println("   with another start time: " + e.getClass().getSimpleName() + ": " + e.getMessage());
            }
            worker.kill();
            worker.waitFor();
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
