package tolvane.tour;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CompletableFuture;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.linuxutil.ThreadUtil;

/**
 * Under the API: the glue classes whose natives the libraries implement. They take raw
 * handles and report in return codes; the tour shows them only for what the API hides.
 */
final class GlueTour {
    private GlueTour() {}

    static void run() {
        Tour.step("Under the API: the raw glue (internal)", "UnixProcessGlue, EnvUtilGlue and ThreadUtil are the natives as the\n"
                + "libraries export them. They take and return raw handles (a handle used after\n"
                + "done() reaches freed memory) and numeric codes; NativeProcess, CurrentProcess\n"
                + "and NativeMutex are built on them and are what server code should use.\n"
                + "UnixProcessGlue.create(executable, argv, envp, workingDirectory, priority,\n"
                + "stdHandleFiles, umask, group, user, processGroup, text, inheritStdHandles,\n"
                + "detached) is the whole start in one call; '!' in front of a redirect truncates.");
        Path dir = null;
        try {
            dir = Files.createTempDirectory("glue-tour");
            long h = UnixProcessGlue.create("/bin/sh", new String[] {"-c", "echo raw; exit 4"}, null,
                    dir.toString(), 20, new String[] {null, "!out.txt", null}, 022, null, null, 0, null, false,
                    false);
            try {
                UnixProcessGlue.waitForTermination(h);
                System.out.println("   handle " + Long.toHexString(h) + ": process " + UnixProcessGlue.id(h)
                        + " ended, getExitCode " + UnixProcessGlue.getExitCode(h) + ", out.txt: "
                        + Files.readString(dir.resolve("out.txt")).trim());
            } finally {
                UnixProcessGlue.done(h);
            }
            long mutex = ThreadUtil.createMutex();
            int mine = ThreadUtil.mutexTrylock(mutex);
            int other = CompletableFuture.supplyAsync(() -> ThreadUtil.mutexTrylock(mutex)).join();
            int freeHeld = ThreadUtil.freeMutex(mutex);
            ThreadUtil.mutexUnlock(mutex);
            System.out.println("   ThreadUtil codes: trylock " + mine + " (taken), from another thread " + other
                    + " (held elsewhere), free while held " + freeHeld + " (kept), free after the unlock "
                    + ThreadUtil.freeMutex(mutex) + " (gone)");
        } catch (IOException e) {
            System.out.println("   The glue tour failed: " + e);
        } finally {
            ApiTour.removeTree(dir);
        }
    }
}
