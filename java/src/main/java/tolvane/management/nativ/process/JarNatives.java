package tolvane.management.nativ.process;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.time.Duration;
import java.time.Instant;
import java.util.HexFormat;
import java.util.Locale;
import java.util.Map;
import java.util.Properties;
import java.util.TreeSet;

/**
 * The native files this jar carries, and their copies on disk.
 *
 * <p>The jar holds {@code tolvane/native/natives.properties}: the version and,
 * for every file, {@code <platform>/<file>=<size> <SHA-256>}, the files
 * themselves under {@code tolvane/native/<version>/<platform>/}. A JVM copies
 * the files of its own platform once into
 * {@code <cache>/<version>-<index hash>/<platform>/}, where a library can be
 * mapped; later JVMs of the same jar find the copies and only verify them.
 *
 * <p>The copies are only as trustworthy as the directory that holds them: it
 * must belong to the user and be writable by no one else, along with every
 * directory above it (sticky ones like {@code /tmp} aside). A copy is written
 * under a temporary name in the same directory, forced to disk, verified and
 * renamed into place, so a JVM never sees a half-written file, however many
 * start at once: each writes its own temporary file, and every rename puts
 * the same bytes in place. A copy whose size or hash is wrong is replaced.
 */
final class JarNatives {
    /** System property naming the directory that holds the extracted copies. */
    static final String CACHE_PROPERTY = "tolvane.native.cache";

    static final String INDEX = "/tolvane/native/natives.properties";

    private static final Duration STALE_PART = Duration.ofHours(1);

    private static Path extracted;

    private JarNatives() {}

    /** The platform of this JVM as the jar names it, e.g. {@code linux-x86_64}. */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replace(" ", "");
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        String canonical = Map.of("amd64", "x86_64", "x86-64", "x86_64", "ppc64el", "ppc64le", "arm64", "aarch64")
                .getOrDefault(arch, arch);
        return os + "-" + canonical;
    }

    /** True when this jar carries native files at all. */
    static boolean present() {
        return JarNatives.class.getResource(INDEX) != null;
    }

    /**
     * The copy on disk of {@code file} for this JVM's platform, extracting all
     * files of the platform on the first call.
     *
     * @throws IOException with a message that says what is wrong and what to set
     */
    static synchronized Path file(String file) throws IOException {
        if (extracted == null) {
            extracted = extract();
        }
        Path copy = extracted.resolve(file);
        if (!Files.isRegularFile(copy, LinkOption.NOFOLLOW_LINKS)) {
            throw new IOException("the jar carries no " + file + " for " + platform());
        }
        return copy;
    }

    private static Path extract() throws IOException {
        byte[] indexBytes;
        try (InputStream in = JarNatives.class.getResourceAsStream(INDEX)) {
            if (in == null) {
                throw new IOException("the jar carries no native files (" + INDEX.substring(1) + " is missing)");
            }
            indexBytes = in.readAllBytes();
        }
        Properties index = new Properties();
        index.load(new java.io.StringReader(new String(indexBytes, StandardCharsets.UTF_8)));
        String version = index.getProperty("version", "unknown");
        String platform = platform();
        TreeSet<String> platforms = new TreeSet<>();
        TreeSet<String> files = new TreeSet<>();
        for (String key : index.stringPropertyNames()) {
            int slash = key.indexOf('/');
            if (slash > 0) {
                platforms.add(key.substring(0, slash));
                if (key.startsWith(platform + "/")) {
                    files.add(key.substring(slash + 1));
                }
            }
        }
        if (files.isEmpty()) {
            throw new IOException("the jar carries native files for " + String.join(", ", platforms)
                    + " only, not for " + platform);
        }

        // Builds of one version differ; the hash of the index keeps their copies apart.
        String build = version + "-" + HexFormat.of().formatHex(sha256(indexBytes), 0, 6);
        Path configured = cacheRoot();
        Files.createDirectories(configured.getParent());
        makeDirectory(configured);
        Path root = configured.toRealPath();
        checkPrivate(root);
        checkAncestors(root);
        Path dir = root.resolve(build).resolve(platform);
        makeDirectory(dir.getParent());
        checkPrivate(dir.getParent());
        makeDirectory(dir);
        checkPrivate(dir);
        removeStaleParts(dir);
        for (String name : files) {
            String[] sizeAndHash = index.getProperty(platform + "/" + name).trim().split("\\s+");
            long size = Long.parseLong(sizeAndHash[0]);
            String hash = sizeAndHash[1].toLowerCase(Locale.ROOT);
            String resource = "/tolvane/native/" + version + "/" + platform + "/" + name;
            Path copy = dir.resolve(name);
            if (!matches(copy, size, hash)) {
                write(resource, dir, copy, size, hash);
            }
            if (!Files.isExecutable(copy)) {
                // access(X_OK) of a file with its execute bit set: refused on a noexec mount.
                throw new IOException("cannot map code from " + dir + ": its file system is mounted noexec, or"
                        + " running code from it is refused (set -D" + CACHE_PROPERTY
                        + "=<dir> to a directory on another one)");
            }
        }
        return dir;
    }

    /**
     * {@code -Dtolvane.native.cache}; else {@code $XDG_CACHE_HOME/tolvane-native}
     * or {@code ~/.cache/tolvane-native}; where that cannot be made (a user
     * without a home), {@code <java.io.tmpdir>/tolvane-native-<uid>}.
     */
    private static Path cacheRoot() throws IOException {
        String configured = System.getProperty(CACHE_PROPERTY);
        if (configured != null && !configured.isEmpty()) {
            return Path.of(configured).toAbsolutePath();
        }
        String xdg = System.getenv("XDG_CACHE_HOME");
        Path home = Path.of(System.getProperty("user.home", ""));
        try {
            if (xdg != null && xdg.startsWith("/")) {
                return Files.createDirectories(Path.of(xdg)).resolve("tolvane-native");
            }
            if (home.isAbsolute() && Files.isDirectory(home)) {
                return Files.createDirectories(home.resolve(".cache")).resolve("tolvane-native");
            }
        } catch (IOException e) {
            // A home that cannot be written to: the fallback below.
        }
        // No home (a service user's /nonexistent), or none to write to.
        return Path.of(System.getProperty("java.io.tmpdir"), "tolvane-native-" + ownUid());
    }

    /** Makes {@code dir} with mode 700 unless it exists. */
    private static void makeDirectory(Path dir) throws IOException {
        try {
            Files.createDirectory(dir, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        } catch (FileAlreadyExistsException e) {
            // Made earlier, or by another JVM a moment ago: checked like any other.
        }
    }

    /** The directory itself, not a link to one; the user's, and writable by no one else. */
    private static void checkPrivate(Path dir) throws IOException {
        Map<String, Object> attrs = Files.readAttributes(dir, "unix:mode,uid", LinkOption.NOFOLLOW_LINKS);
        int mode = (Integer) attrs.get("mode");
        if ((mode & 0170000) != 0040000) {
            throw new IOException(dir + " is not a directory");
        }
        if ((Integer) attrs.get("uid") != ownUid()) {
            throw new IOException(dir + " belongs to another user (uid " + attrs.get("uid") + "); refusing to load code"
                    + " from it (set -D" + CACHE_PROPERTY + "=<dir> to a directory of your own)");
        }
        if ((mode & 0022) != 0) {
            throw new IOException(dir + " is writable by others (mode " + Integer.toOctalString(mode & 07777)
                    + "); refusing to load code from it (chmod go-w it, or set -D" + CACHE_PROPERTY + "=<dir>)");
        }
    }

    /** Every directory above the cache: the user's or root's, and no one else's to write (sticky aside). */
    private static void checkAncestors(Path real) throws IOException {
        int own = ownUid();
        for (Path p = real.getParent(); p != null; p = p.getParent()) {
            Map<String, Object> attrs = Files.readAttributes(p, "unix:mode,uid");
            int mode = (Integer) attrs.get("mode");
            int uid = (Integer) attrs.get("uid");
            boolean sticky = (mode & 01000) != 0;
            if (uid != own && uid != 0) {
                throw new IOException(p + ", above " + real + ", belongs to another user (uid " + uid
                        + "); refusing to load code from below it (set -D" + CACHE_PROPERTY + "=<dir>)");
            }
            if ((mode & 0022) != 0 && !sticky) {
                throw new IOException(p + ", above " + real + ", is writable by others (mode "
                        + Integer.toOctalString(mode & 07777) + "); refusing to load code from below it (set -D"
                        + CACHE_PROPERTY + "=<dir>)");
            }
        }
    }

    private static boolean matches(Path copy, long size, String hash) throws IOException {
        if (!Files.isRegularFile(copy, LinkOption.NOFOLLOW_LINKS) || Files.size(copy) != size) {
            return false;
        }
        MessageDigest digest = sha256();
        try (FileChannel in = FileChannel.open(copy, StandardOpenOption.READ)) {
            ByteBuffer buffer = ByteBuffer.allocate(1 << 16);
            while (in.read(buffer) != -1) {
                buffer.flip();
                digest.update(buffer);
                buffer.clear();
            }
        }
        return HexFormat.of().formatHex(digest.digest()).equals(hash);
    }

    private static void write(String resource, Path dir, Path copy, long size, String hash) throws IOException {
        Path part = Files.createTempFile(dir, "." + copy.getFileName() + ".", ".part");
        try {
            MessageDigest digest = sha256();
            long written = 0;
            try (InputStream in = JarNatives.class.getResourceAsStream(resource);
                 FileChannel out = FileChannel.open(part, StandardOpenOption.WRITE)) {
                if (in == null) {
                    throw new IOException("the jar lists " + resource.substring(1) + " but does not carry it");
                }
                byte[] chunk = new byte[1 << 16];
                for (int n; (n = in.read(chunk)) != -1; written += n) {
                    digest.update(chunk, 0, n);
                    ByteBuffer buffer = ByteBuffer.wrap(chunk, 0, n);
                    while (buffer.hasRemaining()) {
                        out.write(buffer);
                    }
                }
                out.force(true);
            }
            if (written != size || !HexFormat.of().formatHex(digest.digest()).equals(hash)) {
                throw new IOException("the jar's " + resource.substring(1) + " is damaged (" + written
                        + " bytes, its index says " + size + " and another hash)");
            }
            Files.setPosixFilePermissions(part, PosixFilePermissions.fromString("r-x------"));
            try {
                Files.move(part, copy, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                throw new IOException("cannot rename within " + dir, e);
            }
            try (FileChannel directory = FileChannel.open(dir, StandardOpenOption.READ)) {
                directory.force(true);
            }
        } finally {
            Files.deleteIfExists(part);
        }
    }

    /** Temporary files of a JVM that died while writing; any live writer is far younger. */
    private static void removeStaleParts(Path dir) {
        Instant limit = Instant.now().minus(STALE_PART);
        try (DirectoryStream<Path> parts = Files.newDirectoryStream(dir, ".*.part")) {
            for (Path part : parts) {
                FileTime modified = Files.getLastModifiedTime(part, LinkOption.NOFOLLOW_LINKS);
                if (modified.toInstant().isBefore(limit)) {
                    Files.deleteIfExists(part);
                }
            }
        } catch (IOException e) {
            // Left for the next JVM: a stale part file does no harm.
        }
    }

    /** The effective user id: /proc/self belongs to it. */
    private static int ownUid() throws IOException {
        return (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
    }

    private static byte[] sha256(byte[] data) {
        return sha256().digest(data);
    }

    private static MessageDigest sha256() {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JVM has SHA-256", e);
        }
    }
}
