package tolvane.tour;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.linuxutil.NativeMutex;

/** The tour's stop at the server's own process (CurrentProcess) and at native mutexes (NativeMutex). */
final class IdentityTour {
    private IdentityTour() {}

    static void run() {
        try {
            who();
            threadsAndEnvironment();
            mutexes();
            changeInAChild();
        } catch (IOException e) {
            System.out.println("   failed: " + e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void who() throws NativeProcessException {
        Tour.step("Who the server runs as", "CurrentProcess reads the real user and group of this JVM's process\n"
                + "from the system's user and group databases, and the user's home directory.");
        System.out.println("   user:  " + CurrentProcess.user());
        System.out.println("   group: " + CurrentProcess.group());
        System.out.println("   home:  " + CurrentProcess.homeDirectory());
    }

    private static void threadsAndEnvironment() {
        Tour.step("Threading model and environment",
                "CurrentProcess.isPosixThreading() starts one short-lived thread, once, to\n"
                + "see whether the threads share one process id (NPTL) or not (LinuxThreads).\n"
                + "getenv and environment() read the environment as the C library holds it\n"
                + "(with what native code changed, which System.getenv does not see).");
        System.out.println("   threads share one process id: " + CurrentProcess.isPosixThreading());
        System.out.println("   PATH = " + CurrentProcess.getenv("PATH"));
        System.out.println("   entries in the environment: " + CurrentProcess.environment().size());
    }

    private static void mutexes() throws NativeProcessException, InterruptedException {
        Tour.step("Native mutexes", "NativeMutex is a native lock shared with native code. The rules of a\n"
                + "default mutex are enforced instead of hanging or crashing the JVM: only the\n"
                + "thread that holds it may unlock it, nobody locks it twice, a held one is not freed.");
        NativeMutex mutex = new NativeMutex();
        System.out.println("   this thread's tryLock:    " + mutex.tryLock());
        boolean other = CompletableFuture.supplyAsync(mutex::tryLock).join();
        System.out.println("   another thread's tryLock: " + other);
        Throwable byOther = CompletableFuture.runAsync(mutex::unlock).handle((v, e) -> e.getCause()).join();
        System.out.println("   another thread's unlock:  " + byOther.getClass().getSimpleName());
        try {
            mutex.close();
        } catch (IllegalStateException e) {
            System.out.println("   close while held:         IllegalStateException: " + e.getMessage());
        }
        mutex.unlock();
        mutex.close();
        System.out.println("   unlocked and closed.");
    }

    private static void changeInAChild() throws IOException, InterruptedException, NativeProcessException {
        Tour.step("Changing user and group", "CurrentProcess.setGroup and setUser change the ids of the whole JVM,\n"
                + "for good: a privileged process gives its privilege up. So the tour shows it in\n"
                + "a child JVM, which becomes nogroup/nobody and then tries to go back.");
        if (!"root".equals(CurrentProcess.user())) {
            System.out.println("   (skipped: only a process running as root may change to another user)");
            return;
        }
        List<String> cmd = new ArrayList<>(List.of(System.getProperty("java.home") + "/bin/java", "-Xcheck:jni",
                "-cp", System.getProperty("java.class.path")));
        String dir = System.getProperty(NativeLibraries.DIR_PROPERTY);
        if (dir != null) {
            cmd.add("-D" + NativeLibraries.DIR_PROPERTY + "=" + dir);
        }
        cmd.add(IdentityTour.class.getName());
        Process child = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (!child.waitFor(60, TimeUnit.SECONDS)) {
            child.destroyForcibly().waitFor();
        }
        System.out.print(out.indent(3));
    }

    /** The child JVM of the tour: changes its own group and user, shows the result, tries to go back. */
    public static void main(String[] args) throws IOException {
        try {
            CurrentProcess.setGroup("nogroup");
            CurrentProcess.setUser("nobody");
            System.out.println("child now runs as " + CurrentProcess.user() + "/" + CurrentProcess.group()
                    + ", home " + CurrentProcess.homeDirectory());
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("Uid:") || line.startsWith("Gid:")) {
                    System.out.println("child " + line.replace('\t', ' '));
                }
            }
            CurrentProcess.setUser("root");
            System.out.println("child is root again?!");
        } catch (NativeProcessException e) {
            System.out.println("going back to root: " + e.getClass().getSimpleName() + ": "
                    + e.getMessage().replace("\n", " "));
        }
    }
}
