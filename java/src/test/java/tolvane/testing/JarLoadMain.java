package tolvane.testing;

import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/** Loads both libraries the way a user's program does, starts /bin/true and prints its exit code. */
public final class JarLoadMain {
    private JarLoadMain() {}

    public static void main(String[] args) throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
            p.waitFor();
            System.out.println("exit code " + p.exitCode());
        }
        NativeLibraries.loadInheritedChannels();
        System.out.println("both loaded");
    }
}
