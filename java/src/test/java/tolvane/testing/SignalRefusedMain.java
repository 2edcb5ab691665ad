package tolvane.testing;

import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.exception.SignalFailedException;

/**
 * Drops this JVM to the user daemon, adopts the process with the id of its argument (another
 * user's) and kills it: prints "refused: " and the message of the SignalFailedException, which
 * must say that access was denied (EPERM).
 */
public final class SignalRefusedMain {
    private SignalRefusedMain() {}

    public static void main(String[] args) throws Exception {
        int err = ProcessHooks.becomeUser("daemon");
        if (err != 0) {
            throw new IllegalStateException("cannot become daemon: " + err);
        }
        try (NativeProcess p = NativeProcess.adopt(Long.parseLong(args[0]))) {
            p.kill();
            System.out.println("sent");
        } catch (SignalFailedException e) {
            System.out.println((e.isAccessDenied() && e.errno() == 1 && e.signal() == 9 ? "refused: " : "other: ")
                    + e.getMessage());
        }
    }
}
