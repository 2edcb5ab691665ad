package tolvane.management.nativ.process;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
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
 * <li>this jar, when it carries the libraries of this processor: they are
 *     copied once per build into a private directory, by default
 *     {@code $XDG_CACHE_HOME/tolvane-native} or {@code ~/.cache/tolvane-native}
 *     (a home that cannot be written to falls back to
 *     {@code <java.io.tmpdir>/tolvane-native-<uid>}), or the one named by
 *     {@value #CACHE_PROPERTY}. That directory must belong to the user, be
 *     writable by no one else and not be on a file system mounted
 *     {@code noexec}; otherwise loading fails and says why;</li>
 * <li>a directory of {@code java.library.path} that holds the file, for a jar
 *     without libraries (the classes alone, with the libraries installed
 *     apart).</li>
 * </ol>
 * The jar's own copy comes before {@code java.library.path} because that path
 * holds whatever else is installed on the machine ({@code /usr/lib} on Debian):
 * a jar that carries its libraries always runs with them.
 *
 * <p>Wherever it comes from, a library must be of the same build as these
 * classes: before it is loaded, the identity it carries ({@code "<version>
 * <build>"}, an ELF note) is read from the file and compared; a library of
 * another build is refused, with both identities and its path, and never
 * mapped. Once loaded, the library is asked once more through its own native
 * method, so that what the JVM bound is what was checked.
 *
 * <p>A library that cannot be loaded fails with an {@link UnsatisfiedLinkError}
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
            String path = load("nativeprocess");
            confirm(path, nativeProcessIdentity());
            processLoaded = true;
        }
    }

    /** Loads {@code libinheritedchannels}; later calls do nothing. */
    public static synchronized void loadInheritedChannels() {
        if (!channelsLoaded) {
            String path = load("inheritedchannels");
            confirm(path, inheritedChannelsIdentity());
            channelsLoaded = true;
        }
    }

    /**
     * The version and build of these classes, which the libraries must carry.
     *
     * @return {@code "<version> <build>"}
     */
    public static String buildIdentity() {
        return BuildIdentity.TEXT;
    }

    /** The identity libnativeprocess answers with, once loaded. */
    private static native String nativeProcessIdentity();

    /** The identity libinheritedchannels answers with, once loaded. */
    private static native String inheritedChannelsIdentity();

    /** Loads the library from the first place that applies and returns its path. */
    private static String load(String name) {
        String file = System.mapLibraryName(name);
        String dir = System.getProperty(DIR_PROPERTY);
        if (dir != null && !dir.isEmpty()) {
            String path = new File(dir, file).getAbsolutePath();
            loadFile(path, file, DIR_PROPERTY + "=" + dir);
            return path;
        }
        String absent;
        try {
            absent = JarNatives.absence(file);
        } catch (IOException e) {
            throw failure(file, "this jar", e.getMessage(), true, e);
        }
        if (absent == null) {
            Path copy;
            try {
                copy = JarNatives.file(file);
            } catch (IOException e) {
                throw failure(file, "this jar", e.getMessage(), true, e);
            }
            loadFile(copy.toString(), file, "this jar (copied to " + copy.getParent() + ")");
            return copy.toString();
        }
        String libraryPath = System.getProperty("java.library.path", "");
        Path onPath = onLibraryPath(libraryPath, file);
        if (onPath == null) {
            throw failure(file, DIR_PROPERTY + " (not set), this jar, java.library.path=" + libraryPath,
                    absent + "; no directory of java.library.path holds " + file, false, null);
        }
        loadFile(onPath.toString(), file, "java.library.path=" + libraryPath + "; " + absent);
        return onPath.toString();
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
        String carried;
        try {
            carried = LibraryIdentity.of(Path.of(path));
        } catch (NoSuchFileException e) {
            throw failure(file, where, "no such file: " + path, false, e);
        } catch (IOException e) {
            throw failure(file, where, "cannot read " + path + ": " + e.getMessage(), false, e);
        }
        if (!BuildIdentity.TEXT.equals(carried)) {
            throw new UnsatisfiedLinkError("Refusing native library " + path + " (found through " + where + "): "
                    + describe(carried) + ", but these classes are version " + BuildIdentity.VERSION + " build "
                    + BuildIdentity.BUILD + "; a library must come from the same build as its jar");
        }
        try {
            System.load(path);
        } catch (UnsatisfiedLinkError e) {
            throw failure(file, where, e.getMessage(), false, e);
        }
    }

    /** The library's own answer after loading: the same identity, or the load is undone as far as Java goes. */
    private static void confirm(String path, String answered) {
        if (!BuildIdentity.TEXT.equals(answered)) {
            throw new UnsatisfiedLinkError("Native library " + path + " answers " + describe(answered)
                    + " once loaded, but these classes are version " + BuildIdentity.VERSION + " build "
                    + BuildIdentity.BUILD);
        }
    }

    private static String describe(String identity) {
        if (identity == null) {
            return "it carries no build identity (a library of an older build, or not of this project)";
        }
        int space = identity.indexOf(' ');
        return space < 0 ? "it is of build \"" + identity + "\""
                : "it is version " + identity.substring(0, space) + " build " + identity.substring(space + 1);
    }

    private static UnsatisfiedLinkError failure(String file, String where, String reason, boolean cache,
            Throwable cause) {
        String hint = cache ? "set -D" + CACHE_PROPERTY + "=<dir> to a private directory for the jar's copies, or -D"
                + DIR_PROPERTY + "=<dir> to the libraries of this build"
                : "set -D" + DIR_PROPERTY + "=<dir> to the libraries of this build";
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("Cannot load native library " + file + " (looked in "
                + where + "; " + hint + "): " + reason);
        if (cause != null) {
            error.initCause(cause);
        }
        return error;
    }
}
