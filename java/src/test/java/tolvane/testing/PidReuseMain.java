package tolvane.testing;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * Run as the first process of a PID namespace of its own: gives the id of an ended process to
 * a new one (a "victim") through /proc/sys/kernel/ns_last_pid, then signals the ended process
 * through the API every way there is. Prints "victims alive" when no victim was hit.
 */
public final class PidReuseMain {
    private PidReuseMain() {}

    /** A JDK child that got exactly {@code pid}; other attempts (a JVM thread took the id) are ended. */
    private static Process victimWithId(long pid) throws Exception {
        for (int attempt = 0; attempt < 50; attempt++) {
            Files.writeString(Path.of("/proc/sys/kernel/ns_last_pid"), Long.toString(pid - 1));
            Process p = new ProcessBuilder("/bin/sleep", "60").start();
            if (p.pid() == pid) {
                return p;
            }
            p.destroyForcibly().waitFor();
        }
        throw new IllegalStateException("could not give id " + pid + " to a new process");
    }

    public static void main(String[] args) throws Exception {
        // An ended child, collected by the library.
        NativeProcess child = ProcessRequest.of("/bin/true").start();
        child.waitFor();
        Process victim = victimWithId(child.pid());
        child.kill();
        child.stop();
        child.signal(15);
        child.requestThreadDump();
        child.stop(java.time.Duration.ofMillis(10));

        // An adopted process that ended (collected by its parent, the JDK).
        Process other = new ProcessBuilder("/bin/sleep", "60").start();
        NativeProcess adopted = NativeProcess.adopt(other.pid());
        other.destroyForcibly().waitFor();
        adopted.onExit().get(5, TimeUnit.SECONDS);
        // Start times are clock ticks: the victim must start in a later tick than the process
        // it stands in for, or nothing could tell the two apart.
        Thread.sleep(30);
        Process victim2 = victimWithId(other.pid());
        if (adopted.isRunning()) {
            throw new AssertionError("the adopted process reads as running");
        }
        adopted.kill();
        adopted.stop();
        if (adopted.signal(9)) {
            throw new AssertionError("a signal was sent to an ended adopted process");
        }
        // Adoption by id and start time refuses the process that has the id now.
        try {
            NativeProcess.adopt(other.pid(), adopted.startTime());
            throw new AssertionError("adopted a different process");
        } catch (tolvane.management.nativ.process.exception.ProcessHasExitedException expected) {
            System.out.println("refused: " + expected.getMessage());
        }

        Thread.sleep(200);
        if (!victim.isAlive() || !victim2.isAlive()) {
            throw new AssertionError("a victim was signalled: " + victim.isAlive() + " " + victim2.isAlive());
        }
        System.out.println("victims alive");
        victim.destroyForcibly().waitFor();
        victim2.destroyForcibly().waitFor();
        System.exit(0);
    }
}
