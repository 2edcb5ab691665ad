package tolvane.management.nativ.process;

import java.io.File;

/**
 * Loads the project's native libraries, once per class loader.
 *
 * <p>By default a library is found on {@code java.library.path} (for
 * {@code libnativeprocess.so}: {@code System.loadLibrary("nativeprocess")}).
 * Setting the system property {@value #DIR_PROPERTY} to a directory loads the
 * library from that directory instead. A library that cannot be found fails with
 * an {@link UnsatisfiedLinkError} that names the file and the places looked at.
 */
public final class NativeLibraries {
    /** System property naming the directory that holds the libraries. */
    public static final String DIR_PROPERTY = "tolvane.native.dir";

    private static boolean processLoaded;
    private static boolean channelsLoaded;

    private NativeLibraries() {}

    /** Loads {@code libnativeprocess}; later calls do nothing. */
    public static synchronized void loadNativeProcess() {
        if (!processLoaded) {
            load("nativeprocess");
            processLoaded = true;
        }
    }

    /** Loads {@code libinheritedchannels}; later calls do nothing. */
    public static synchronized void loadInheritedChannels() {
        if (!channelsLoaded) {
            load("inheritedchannels");
            channelsLoaded = true;
        }
    }

    private static void load(String name) {
        String file = System.mapLibraryName(name);
        String dir = System.getProperty(DIR_PROPERTY);
        try {
            if (dir != null && !dir.isEmpty()) {
                System.load(new File(dir, file).getAbsolutePath());
            } else {
                System.loadLibrary(name);
            }
        } catch (UnsatisfiedLinkError e) {
            String where = dir != null && !dir.isEmpty()
                    ? DIR_PROPERTY + "=" + dir
                    : "java.library.path=" + System.getProperty("java.library.path");
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                    "Cannot load native library " + file + " (looked in " + where
                            + "; set -D" + DIR_PROPERTY + "=<dir> or -Djava.library.path): "
                            + e.getMessage());
            error.initCause(e);
            throw error;
        }
    }
}
