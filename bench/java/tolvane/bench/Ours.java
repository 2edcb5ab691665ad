package tolvane.bench;

import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Starts and supervision through libnativeprocess: through the public API
 * ({@link NativeProcess}, {@link ProcessRequest}) as a user writes it, and
 * through the raw natives ({@link UnixProcessGlue}) that it calls, with the
 * same outcome: the child inherits the standard streams, keeps the nice
 * value and gets a usual umask.
 */
final class Ours {
    /** Priority 20 asks for the default nice value 0. */
    private static final int PRIORITY = 20;
    private static final long UMASK = 022;
    /** 0: the child leads a process group of its own (there is no "leave it alone"). */
    private static final int PROCESS_GROUP = 0;

    static {
        NativeLibraries.loadNativeProcess();
    }

    private Ours() {}

    static long start(String executable, String... args) throws NativeProcessException {
        return UnixProcessGlue.create(executable, args, null, null, PRIORITY, null, UMASK, null, null,
                PROCESS_GROUP, null, true, false);
    }

    /** One start and wait of /bin/true through the public API. */
    static void startAndWait() throws NativeProcessException, InterruptedException {
        try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
            p.waitFor();
        }
    }

    /**
     * The same through the public API as another user: the child changes its
     * credentials, so it is prepared by the start helper in its own memory.
     */
    static void startAndWaitAsNobody() throws NativeProcessException, InterruptedException {
        try (NativeProcess p = ProcessRequest.of("/bin/true").user("nobody").start()) {
            p.waitFor();
        }
    }

    /** Mean cost of NativeProcess.isRunning() on a running child. */
    static double isRunningNanos(int n) throws NativeProcessException, InterruptedException {
        try (NativeProcess p = ProcessRequest.of("/bin/sleep", "60").start()) {
            try {
                int running = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    running += p.isRunning() ? 1 : 0;
                }
                long t1 = System.nanoTime();
                if (running != n) {
                    throw new IllegalStateException("sleep ended early");
                }
                return (double) (t1 - t0) / n;
            } finally {
                p.kill();
                p.waitFor();
            }
        }
    }

    /** One create + waitForTermination + done of /bin/true through the natives. */
    static void startAndWaitRaw() throws NativeProcessException {
        long handle = start("/bin/true");
        try {
            UnixProcessGlue.waitForTermination(handle);
        } finally {
            UnixProcessGlue.done(handle);
        }
    }

    /** Mean cost of ping on a child that keeps running. */
    static double pingRunningNanos(int n) throws NativeProcessException {
        long handle = start("/bin/sleep", "60");
        try {
            int running = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                running += UnixProcessGlue.ping(handle);
            }
            long t1 = System.nanoTime();
            if (running != n) {
                throw new IllegalStateException("sleep ended early");
            }
            return (double) (t1 - t0) / n;
        } finally {
            UnixProcessGlue.kill(handle);
            UnixProcessGlue.waitForTermination(handle);
            UnixProcessGlue.done(handle);
        }
    }

    /**
     * Mean cost of stop and of ping on a record whose process has ended. Both
     * only look at the record then, but stop writes one trace line and ping
     * none, so their difference is what one line delivered to
     * java.util.logging costs when the logger discards it.
     */
    static String traceNanos(int n) throws NativeProcessException {
        long handle = start("/bin/true");
        try {
            UnixProcessGlue.waitForTermination(handle);
            int chunk = Math.max(1, n / 10);
            long stopNs = 0;
            long pingNs = 0;
            for (int round = 0; round < 10; round++) {
                long t0 = System.nanoTime();
                for (int i = 0; i < chunk; i++) {
                    UnixProcessGlue.stop(handle);
                }
                long t1 = System.nanoTime();
                for (int i = 0; i < chunk; i++) {
                    UnixProcessGlue.ping(handle);
                }
                long t2 = System.nanoTime();
                stopNs += t1 - t0;
                pingNs += t2 - t1;
            }
            return (double) stopNs / (10L * chunk) + " " + (double) pingNs / (10L * chunk);
        } finally {
            UnixProcessGlue.done(handle);
        }
    }

    /** Trace lines each call writes, counted with FINER switched on for this pass only. */
    static String traceCounts() throws NativeProcessException {
        Logger logger = Worker.TRACE_LOGGER;
        AtomicInteger lines = new AtomicInteger();
        Handler counter = new Handler() {
            @Override
            public void publish(LogRecord record) {
                lines.incrementAndGet();
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        counter.setLevel(Level.ALL);
        Level saved = logger.getLevel();
        boolean parents = logger.getUseParentHandlers();
        logger.addHandler(counter);
        logger.setUseParentHandlers(false);
        logger.setLevel(Level.FINER);
        Map<String, Integer> counts = new LinkedHashMap<>();
        try {
            long handle = start("/bin/true");
            counts.put("create", lines.getAndSet(0));
            UnixProcessGlue.waitForTermination(handle);
            counts.put("waitForTermination", lines.getAndSet(0));
            UnixProcessGlue.ping(handle);
            counts.put("ping(ended)", lines.getAndSet(0));
            UnixProcessGlue.stop(handle);
            counts.put("stop(ended)", lines.getAndSet(0));
            UnixProcessGlue.done(handle);
            counts.put("done", lines.getAndSet(0));
            long sleeper = start("/bin/sleep", "60");
            lines.set(0);
            UnixProcessGlue.ping(sleeper);
            counts.put("ping(running)", lines.getAndSet(0));
            UnixProcessGlue.kill(sleeper);
            UnixProcessGlue.waitForTermination(sleeper);
            UnixProcessGlue.done(sleeper);
        } finally {
            logger.setLevel(saved);
            logger.setUseParentHandlers(parents);
            logger.removeHandler(counter);
        }
        StringBuilder sb = new StringBuilder();
        for (Map.Entry<String, Integer> e : counts.entrySet()) {
            if (sb.length() > 0) {
                sb.append(',');
            }
            sb.append(e.getKey()).append('=').append(e.getValue());
        }
        return sb.toString();
    }
}
