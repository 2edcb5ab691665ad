package tolvane.tour;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.EnvUtilGlue;
import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.linuxutil.ThreadUtil;

/** The tour's stop at the server's own process: identity, threading model, environment, native mutexes. */
final class IdentityTour {
    private IdentityTour() {}

    static void run() {
        try {
            who();
            threadsAndEnvironment();
            mutexes();
            changeInAChild();
        } catch (NativeProcessException | IOException e) {
            System.out.println("   failed: " + e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void who() throws NativeProcessException {
        Tour.step("Who the server runs as", "UnixProcessGlue reads the real user and group of this JVM's process\n"
                + "from the system's user and group databases, and the user's home directory.");
        System.out.println("   user:  " + UnixProcessGlue.getCurrentProcessUser());
        System.out.println("   group: " + UnixProcessGlue.getCurrentProcessGroup());
        System.out.println("   home:  " + UnixProcessGlue.getCurrentProcessUserOSHomeDir());
    }

    private static void threadsAndEnvironment() {
        Tour.step("Threading model and environment",
                "ThreadUtil.isPOSIXThreading() starts one short-lived thread, once,\n"
                + "to see whether the threads share one process id (NPTL) or not (LinuxThreads).\n"
                + "EnvUtilGlue reads the process's own environment as the C library holds it.");
        System.out.println("   threads share one process id: " + ThreadUtil.isPOSIXThreading());
        System.out.println("   PATH = " + EnvUtilGlue.native_getenv("PATH"));
        String[] all = EnvUtilGlue.native_getentireenv();
        System.out.println("   entries in the environment: " + (all == null ? 0 : all.length));
    }

    private static void mutexes() throws NativeProcessException, InterruptedException {
        Tour.step("Native mutexes", "ThreadUtil hands out plain native mutexes by a long handle. Only the thread\n"
                + "that locked one may unlock it; a locked one cannot be freed.");
        long mutex = ThreadUtil.createMutex();
        System.out.println("   this thread's trylock:  " + ThreadUtil.mutexTrylock(mutex) + " (0: taken)");
        int other = CompletableFuture.supplyAsync(() -> ThreadUtil.mutexTrylock(mutex)).join();
        System.out.println("   another thread's try:   " + other + " (-1: held elsewhere)");
        System.out.println("   free while locked:      " + ThreadUtil.freeMutex(mutex) + " (1: kept)");
        ThreadUtil.mutexUnlock(mutex);
        System.out.println("   free after the unlock:  " + ThreadUtil.freeMutex(mutex) + " (0: gone)");
    }

    private static void changeInAChild() throws IOException, InterruptedException, NativeProcessException {
        Tour.step("Changing user and group", "setCurrentProcessGroup and setCurrentProcessUser change the ids of the\n"
                + "whole JVM, for good: a privileged process gives its privilege up. So the tour\n"
                + "shows it in a child JVM, which becomes nogroup/nobody and then tries to go back.");
        if (!"root".equals(UnixProcessGlue.getCurrentProcessUser())) {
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
            UnixProcessGlue.setCurrentProcessGroup("nogroup");
            UnixProcessGlue.setCurrentProcessUser("nobody");
            System.out.println("child now runs as " + UnixProcessGlue.getCurrentProcessUser() + "/"
                    + UnixProcessGlue.getCurrentProcessGroup() + ", home "
                    + UnixProcessGlue.getCurrentProcessUserOSHomeDir());
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("Uid:") || line.startsWith("Gid:")) {
                    System.out.println("child " + line.replace('\t', ' '));
                }
            }
            UnixProcessGlue.setCurrentProcessUser("root");
            System.out.println("child is root again?!");
        } catch (NativeProcessException e) {
            System.out.println("going back to root: " + e.getClass().getSimpleName() + ": "
                    + e.getMessage().replace("\n", " "));
        }
    }
}
