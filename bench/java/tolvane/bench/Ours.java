package tolvane.bench;

/** Starts and supervision through libnativeprocess (not on this branch yet). */
final class Ours {
    private Ours() {}

    static void startAndWait() {
        throw new UnsupportedOperationException("the Java natives are not built yet");
    }

    static double pingRunningNanos(int n) {
        throw new UnsupportedOperationException("the Java natives are not built yet");
    }

    static String traceNanos(int n) {
        throw new UnsupportedOperationException("the Java natives are not built yet");
    }

    static String traceCounts() {
        throw new UnsupportedOperationException("the Java natives are not built yet");
    }
}
