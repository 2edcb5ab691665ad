package tolvane.bench;

import tolvane.management.nativ.process.NativeLibraries;

/**
 * One JVM of the load benchmark (bench/load.sh): loads both libraries the way the API does
 * on first use and prints how long that took, in microseconds, as "load <us>".
 */
public final class LoadMain {
    private LoadMain() {}

    public static void main(String[] args) {
        long start = System.nanoTime();
        NativeLibraries.loadNativeProcess();
        NativeLibraries.loadInheritedChannels();
        System.out.println("load " + (System.nanoTime() - start) / 1000);
    }
}
