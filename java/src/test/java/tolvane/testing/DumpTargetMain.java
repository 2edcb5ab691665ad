package tolvane.testing;

/** A child JVM that announces itself and then idles, waiting for a thread-dump request. */
public final class DumpTargetMain {
    private DumpTargetMain() {}

    public static void main(String[] args) throws InterruptedException {
        Thread.currentThread().setName("dump-target-main");
        System.out.println("READY");
        System.out.flush();
        Thread.sleep(60_000);
    }
}
