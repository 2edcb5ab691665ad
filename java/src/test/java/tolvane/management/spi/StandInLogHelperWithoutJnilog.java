package tolvane.management.spi;

/** Served as tolvane.core.logging.LogHelper by {@link IsolatedProbeMain}: a host without jnilog. */
public final class StandInLogHelperWithoutJnilog {
    private StandInLogHelperWithoutJnilog() {}

    public static void jnilog(String message) {
        System.out.println("WRONG jnilog called: " + message);
    }
}
