package tolvane.testing;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import tolvane.management.nativ.process.ExitStatus;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * The public API's supervision as it runs on a kernel without process descriptors (the JVM is
 * started with -Dtolvane.process.pidfd=false): statuses, a closed child collected, prompt
 * waits, an adopted process's end, an interrupted wait. Prints "polling ok".
 */
public final class PollingSupervisionMain {
    private PollingSupervisionMain() {}

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }

    public static void main(String[] args) throws Exception {
        try (NativeProcess exit9 = ProcessRequest.of("/bin/sh", "-c", "exit 9").start();
                NativeProcess killed = ProcessRequest.of("/bin/sleep", "60").start()) {
            check(killed.signal(9), "SIGKILL sent");
            exit9.waitFor();
            killed.waitFor();
            check(exit9.exitStatus().orElseThrow().equals(ExitStatus.exited(9)), "exit 9: " + exit9.exitStatus());
            check(killed.exitStatus().orElseThrow().equals(ExitStatus.killed(9, false)), "SIGKILL: " + killed.exitStatus());
            check(!killed.signal(9), "nothing sent after the end");
        }
        NativeProcess closed = ProcessRequest.of("/bin/sleep", "0.2").start();
        long closedPid = closed.pid();
        closed.close();
        try (NativeProcess quick = ProcessRequest.of("/bin/sleep", "0.1").start()) {
            long t0 = System.nanoTime();
            check(quick.waitFor(Duration.ofSeconds(1)), "a 0.1 s process within 1 s");
            check(System.nanoTime() - t0 < 900_000_000L, "returned at the end");
            check(quick.waitFor(Duration.ZERO), "waitFor(0) after the end");
        }
        for (int i = 0; i < 100 && Files.exists(Path.of("/proc/" + closedPid)); i++) {
            Thread.sleep(50);
        }
        check(!Files.exists(Path.of("/proc/" + closedPid)), "closed child collected");

        Process jdkChild = new ProcessBuilder("/bin/sleep", "60").start();
        try (NativeProcess adopted = NativeProcess.adopt(jdkChild.pid())) {
            check(adopted.isRunning(), "adopted runs");
            jdkChild.destroyForcibly().waitFor();
            check(adopted.waitFor(Duration.ofSeconds(5)), "adopted end seen");
            check(!adopted.isRunning() && !adopted.signal(15), "ended adopted: nothing sent");
            check(adopted.exitStatus().orElseThrow().kind() == ExitStatus.Kind.NOT_KNOWN, "not a child: not known");
        }

        try (NativeProcess long_ = ProcessRequest.of("/bin/sleep", "60").start()) {
            Thread main = Thread.currentThread();
            Thread interrupter = new Thread(() -> {
                try {
                    Thread.sleep(200);
                } catch (InterruptedException e) {
                    return;
                }
                main.interrupt();
            });
            interrupter.start();
            try {
                long_.waitFor();
                check(false, "the wait was not interrupted");
            } catch (InterruptedException expected) {
                // as it should
            }
            long_.kill();
            long_.waitFor();
        }
        System.out.println("polling ok");
    }
}
