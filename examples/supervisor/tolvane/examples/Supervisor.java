package tolvane.examples;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * A small supervisor, as a server would run one: it starts a worker as an unprivileged user with
 * its output in log files, starts it again whenever it dies, and stops it cleanly on shutdown
 * (SIGTERM, then SIGKILL after a grace period).
 *
 * <pre>
 * java -cp tolvane-native.jar:tolvane-examples.jar tolvane.examples.Supervisor LOGDIR SECONDS CMD [ARGS...]
 * </pre>
 */
public final class Supervisor {
    private static final int GRACE_SECONDS = 5;

    private final ProcessRequest request;
    private final CountDownLatch shutdown = new CountDownLatch(1);
    private final CountDownLatch finished = new CountDownLatch(1);
    private volatile NativeProcess current;
    private int starts;

    Supervisor(ProcessRequest request) {
        this.request = request;
    }

    /** Runs the worker until {@link #shutdown()} is called; returns the number of starts. */
    int run() throws NativeProcessException, InterruptedException {
        try {
            return supervise();
        } finally {
            finished.countDown();
        }
    }

    private int supervise() throws NativeProcessException, InterruptedException {
        while (shutdown.getCount() > 0) {
            try (NativeProcess worker = request.start()) {
                current = worker;
                starts++;
                System.out.println("supervisor: worker started, pid " + worker.pid());
                // Poll in short slices so that a shutdown request is seen promptly.
                while (!worker.waitFor(1, TimeUnit.SECONDS)) {
                    if (shutdown.await(0, TimeUnit.SECONDS)) {
                        stop(worker);
                        return starts;
                    }
                }
                System.out.println("supervisor: worker " + worker.pid() + " ended with " + worker.exitCode());
            } finally {
                current = null;
            }
            if (shutdown.await(1, TimeUnit.SECONDS)) {
                break;  // back-off between restarts, cut short by a shutdown
            }
        }
        return starts;
    }

    void shutdown() {
        shutdown.countDown();
    }

    /** Asks for a shutdown and waits until the worker has been stopped. */
    void shutdownAndWait() {
        shutdown();
        try {
            finished.await(GRACE_SECONDS + 5, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void stop(NativeProcess worker) throws NativeProcessException, InterruptedException {
        System.out.println("supervisor: stopping worker " + worker.pid());
        // SIGTERM, then SIGKILL if it has not ended within the grace.
        worker.stop(java.time.Duration.ofSeconds(GRACE_SECONDS));
        System.out.println("supervisor: worker stopped (" + worker.exitStatus().orElseThrow() + ")");
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 3) {
            System.err.println("usage: Supervisor LOGDIR SECONDS COMMAND [ARGS...]");
            System.exit(2);
        }
        Path logs = Files.createDirectories(Path.of(args[0]));
        int seconds = Integer.parseInt(args[1]);
        ProcessRequest request = ProcessRequest.of(args[2])
                .argument(java.util.Arrays.copyOfRange(args, 3, args.length))
                .directory(logs)
                .standardOutput(Redirect.appendTo(logs.resolve("worker.out")))
                .standardError(Redirect.appendTo(logs.resolve("worker.err")));
        if (CurrentProcess.user().equals("root")) {
            // Never run a worker with the server's privileges; it owns its log directory.
            request.user("nobody");
            Files.setOwner(logs, logs.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody"));
        }
        Supervisor supervisor = new Supervisor(request);
        // SIGTERM or Ctrl-C on the supervisor stops the worker first.
        Thread stopper = new Thread(supervisor::shutdownAndWait);
        Runtime.getRuntime().addShutdownHook(stopper);
        Thread timer = new Thread(() -> {
            try {
                Thread.sleep(seconds * 1000L);
            } catch (InterruptedException e) {
                return;
            }
            supervisor.shutdown();
        });
        timer.setDaemon(true);
        timer.start();
        int starts = supervisor.run();
        System.out.println("supervisor: done after " + starts + " start(s)");
    }
}
