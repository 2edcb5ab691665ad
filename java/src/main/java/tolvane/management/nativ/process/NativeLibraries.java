package tolvane.management.nativ.process;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Internal: loads the project's native libraries, once per class loader; the API's classes call
 * it themselves, and nothing else needs to.
 *
 * <p>A library ({@code libnativeprocess.so}, {@code libinheritedchannels.so})
 * is taken from the first of these places that applies:
 * <ol>
 * <li>the directory named by the system property {@value #DIR_PROPERTY}, when
 *     it is set (and only from there: a wrong directory is an error, not a
 *     reason to look elsewhere);</li>
 * <li>a directory of {@code java.library.path} that holds the file;</li>
 * <li>this jar, which carries the libraries of every processor it was built
 *     for: they are copied once per version into a private directory, by
 *     default {@code $XDG_CACHE_HOME/tolvane-native} or
 *     {@code ~/.cache/tolvane-native}, or the one named by
 *     {@value #CACHE_PROPERTY}. That directory must belong to the user, be
 *     writable by no one else and not be on a file system mounted
 *     {@code noexec}; otherwise loading fails and says why.</li>
 * </ol>
 * A library that cannot be loaded fails with an {@link UnsatisfiedLinkError}
 * that names the file and the places looked at.
 *
 * <p>On JDK 22 and later, loading a library is a restricted operation: run
 * with {@code --enable-native-access=tolvane.management.nativ} when this jar is
 * on the module path, {@code --enable-native-access=ALL-UNNAMED} when it is on
 * the class path (an application started with {@code java -jar} may say
 * {@code Enable-Native-Access: ALL-UNNAMED} in its manifest instead).
 */
public final class NativeLibraries {
    /** System property naming the directory that holds the libraries. */
    public static final String DIR_PROPERTY = "tolvane.native.dir";

    /** System property naming the private directory the jar's libraries are copied to. */
    public static final String CACHE_PROPERTY = JarNatives.CACHE_PROPERTY;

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
        if (dir != null && !dir.isEmpty()) {
            loadFile(new File(dir, file).getAbsolutePath(), file, DIR_PROPERTY + "=" + dir);
            return;
        }
        String libraryPath = System.getProperty("java.library.path", "");
        Path onPath = onLibraryPath(libraryPath, file);
        if (onPath != null) {
            loadFile(onPath.toString(), file, "java.library.path=" + libraryPath);
            return;
        }
        String looked = DIR_PROPERTY + " (not set), java.library.path=" + libraryPath + ", this jar";
        Path copy;
        try {
            copy = JarNatives.file(file);
        } catch (IOException e) {
            throw failure(file, looked, e.getMessage(), e);
        }
        loadFile(copy.toString(), file, looked + " (copied to " + copy.getParent() + ")");
    }

    private static Path onLibraryPath(String libraryPath, String file) {
        for (String dir : libraryPath.split(File.pathSeparator)) {
            if (!dir.isEmpty()) {
                Path candidate = Path.of(dir, file).toAbsolutePath();
                if (Files.isRegularFile(candidate)) {
                    return candidate;
                }
            }
        }
        return null;
    }

    private static void loadFile(String path, String file, String where) {
        try {
            System.load(path);
        } catch (UnsatisfiedLinkError e) {
            throw failure(file, where, e.getMessage(), e);
        }
    }

    private static UnsatisfiedLinkError failure(String file, String where, String reason, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("Cannot load native library " + file + " (looked in "
                + where + "; set -D" + DIR_PROPERTY + "=<dir> or -Djava.library.path): " + reason);
        error.initCause(cause);
        return error;
    }
}
