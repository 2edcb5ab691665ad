package tolvane.management.spi;

/** Served as tolvane.core.logging.LogHelper by {@link IsolatedProbeMain}: jnilog throws after noting the record. */
public final class StandInThrowingLogHelper {
    private StandInThrowingLogHelper() {}

    public static void jnilog(String logger, int level, String label, String message) {
        System.out.println("JNILOG|" + message);
        throw new IllegalStateException("jnilog refuses " + message);
    }
}
