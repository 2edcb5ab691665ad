package tolvane.testing;

import java.util.concurrent.atomic.AtomicReference;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * A server whose child is to die with it: starts {@code sleep 60} that dies with the server
 * (as the user of args[0], "-" for the server's own), from a thread that ends right after, prints
 * "CHILD:pid" and waits to be killed.
 */
public final class DieWithServerMain {
    private DieWithServerMain() {}

    public static void main(String[] args) throws Exception {
        AtomicReference<Object> started = new AtomicReference<>();
        Thread starter = new Thread(() -> {
            try {
                ProcessRequest r = ProcessRequest.of("/bin/sleep", "60").dieWithServer();
                if (!"-".equals(args[0])) {
                    r.user(args[0]);
                }
                started.set(r.start());
            } catch (Exception e) {
                started.set(e);
            }
        });
        starter.start();
        starter.join();
        if (!(started.get() instanceof NativeProcess p)) {
            System.out.println("FAILED:" + started.get());
            System.exit(1);
            return;
        }
        System.out.println("CHILD:" + p.pid());
        System.out.flush();
        Thread.sleep(120_000);
    }
}
