package tolvane.testing;

import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import tolvane.management.nativ.process.UnixProcessGlue;

/**
 * Cost of one UnixProcessGlue.ping on a running child, run by hand:
 *
 * <pre>
 * java -Dtolvane.native.dir=build/lib -cp build/java/tolvane-native.jar:build/tests/tolvane-tests.jar \
 *     tolvane.testing.PingBenchmark [calls]
 * </pre>
 *
 * Reports the mean over the calls after a warm-up, with the library's logger
 * at its default level (records dropped by java.util.logging) and at FINER
 * (records handed to a handler that discards them), and for an adopted process
 * that is not a child.
 */
public final class PingBenchmark {
    private PingBenchmark() {}

    private static double microsPerPing(long h, int calls) throws Exception {
        for (int i = 0; i < calls / 10; i++) {
            UnixProcessGlue.ping(h);
        }
        long start = System.nanoTime();
        for (int i = 0; i < calls; i++) {
            if (UnixProcessGlue.ping(h) != 1) {
                throw new IllegalStateException("the child ended");
            }
        }
        return (System.nanoTime() - start) / 1000.0 / calls;
    }

    public static void main(String[] args) throws Exception {
        int calls = args.length > 0 ? Integer.parseInt(args[0]) : 100_000;
        long child = UnixProcessGlue.create("/bin/sleep", new String[] {"600"}, null, null, 20, null, 022, null, null,
                0, null, false, false);
        try (NonChildProcess other = NonChildProcess.start(600)) {
            long adopted = UnixProcessGlue.recreate(other.pidText());
            System.out.printf("child, logger at default level: %.2f us per ping (%d calls)%n",
                    microsPerPing(child, calls), calls);
            System.out.printf("adopted non-child, default level: %.2f us per ping (%d calls)%n",
                    microsPerPing(adopted, calls), calls);
            Logger logger = Logger.getLogger("tolvane.management.nativ.process");
            Handler discard = new Handler() {
                @Override
                public void publish(LogRecord record) {}

                @Override
                public void flush() {}

                @Override
                public void close() {}
            };
            logger.setUseParentHandlers(false);
            logger.addHandler(discard);
            logger.setLevel(Level.FINER);
            System.out.printf("child, logger at FINER: %.2f us per ping (%d calls)%n", microsPerPing(child, calls),
                    calls);
            logger.setLevel(null);
            logger.removeHandler(discard);
            logger.setUseParentHandlers(true);
            UnixProcessGlue.done(adopted);
        } finally {
            UnixProcessGlue.kill(child);
            UnixProcessGlue.waitForTermination(child);
            UnixProcessGlue.done(child);
        }
    }
}
