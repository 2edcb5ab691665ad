package tolvane.tour;

import java.nio.file.Files;
import java.nio.file.Path;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.NativeProcessException;

/** The public Java API: what server code is meant to use instead of raw handles. */
final class ApiTour {
    private ApiTour() {}

    static void run() {
        Tour.step("Tracing, live", "The trace of one call: NativeProcess.current().isRunning() with the\n"
                + "library's logger at FINER. (Inside the JVM the native side filters nothing.)");
        Tour.withTrace(() -> {
            try (NativeProcess self = NativeProcess.current()) {
                self.isRunning();
            } catch (NativeProcessException e) {
                throw new IllegalStateException(e);
            }
        });

        Tour.step("The Java API", "ProcessRequest builds a start with every attribute and checks what Java\n"
                + "can check; NativeProcess is the started (or adopted, or current) process. It is\n"
                + "AutoCloseable: closing lets go of the native record, once no call on it is in\n"
                + "progress, and a forgotten object is released by a cleaner. No call can reach a\n"
                + "released record.");
        try {
            Path dir = Files.createTempDirectory("api-tour");
            Path out = dir.resolve("env.txt");
            ProcessRequest request = ProcessRequest.of("/bin/sh", "-c", "echo \"$GREETING, nice $(cut -d' ' -f19 /proc/self/stat)\"; exit 7")
                    .environment("GREETING=hello from the API")
                    .directory(dir)
                    .priority(25)
                    .standardOutput(out, Redirect.TRUNCATE);
            NativeProcess p = request.start();
            try (p) {
                p.waitFor();
                System.out.println("   pid " + p.pid() + " ended with exit code " + p.exitCode());
            }
            System.out.println("   its output: " + Files.readString(out).trim());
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
            System.out.println("   CurrentProcess: " + CurrentProcess.user() + "/" + CurrentProcess.group()
                    + ", POSIX threads: " + CurrentProcess.isPosixThreading());
            Files.delete(out);
            Files.delete(dir);
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }
}
