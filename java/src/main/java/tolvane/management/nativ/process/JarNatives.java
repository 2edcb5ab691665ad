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
import java.util.HexFormat;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.jar.JarFile;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;

/**
 * The native files this jar carries, and their copies on disk.
 *
 * <p>The jar holds {@code tolvane/native/natives.properties}: the version, the build and,
 * for every file, {@code <platform>/<file>=<size> <SHA-256>}, the files
 * themselves under {@code tolvane/native/<version>/<platform>/}. A JVM copies
 * the files of its own platform once into
 * {@code <cache>/<version>-<index checksum>/<platform>/}, where a library can be
 * mapped; later JVMs of the same jar find the copies and only check them.
 *
 * <p>The copies are only as trustworthy as the directory that holds them: it
 * must belong to the user and be writable by no one else, along with every
 * directory above it (sticky ones like {@code /tmp} aside). A copy is written
 * under a temporary name in the same directory, forced to disk, verified
 * against the SHA-256 of the index and renamed into place, so a JVM never sees
 * a half-written file, however many start at once: each writes its own
 * temporary file, and every rename puts the same bytes in place. A later JVM
 * checks a copy by its size and CRC-32 against the jar's own entry (zlib's
 * CRC is native code: a JVM start pays well under a millisecond for it, where
 * a SHA-256 in a cold JVM costs tens); a copy that differs is replaced. The
 * check is against damage, not against an attacker: none but the user can
 * write to the directory.
 */
final class JarNatives {
    /** System property naming the directory that holds the extracted copies. */
    static final String CACHE_PROPERTY = "tolvane.native.cache";

    static final String INDEX = "/tolvane/native/natives.properties";

    /** The libraries the loader asks for, as every platform names them. */
    private static final String[] LIBRARIES = {"libinheritedchannels.so", "libnativeprocess.so"};

    /** An hour, in milliseconds: far longer than any live writer takes. */
    private static final long STALE_PART_MILLIS = 3_600_000L;

    private static Path extracted;
    private static Index index;

    /** The jar's index, read once. */
    private record Index(byte[] bytes, Map<String, String> entries, String version, String platform,
            List<String> platforms, List<String> files) {}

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
     * Why this jar cannot give {@code file} for this JVM's platform, or null when it can.
     *
     * @throws IOException when the index cannot be read
     */
    static synchronized String absence(String file) throws IOException {
        JarFile jar = ownJar();
        if (jar != null && jar.getEntry(resource(BuildIdentity.VERSION, platform(), file).substring(1)) != null) {
            return null;  // the common case, without reading the index
        }
        Index idx = index();
        if (idx == null) {
            return "the jar carries no native files (" + INDEX.substring(1) + " is missing)";
        }
        if (idx.files().isEmpty()) {
            return "the jar carries native files for " + String.join(", ", idx.platforms()) + " only, not for "
                    + idx.platform();
        }
        if (!idx.files().contains(file)) {
            return "the jar carries no " + file + " for " + idx.platform();
        }
        return null;
    }

    /**
     * The copy on disk of {@code file} for this JVM's platform, extracting all
     * files of the platform on the first call.
     *
     * @throws IOException with a message that says what is wrong and what to set
     */
    static synchronized Path file(String file) throws IOException {
        String absent = absence(file);
        if (absent != null) {
            throw new IOException(absent);
        }
        if (extracted == null) {
            extracted = extract();
        }
        return extracted.resolve(file);
    }

    private static Index index() throws IOException {
        if (index != null) {
            return index;
        }
        byte[] indexBytes;
        // From the jar itself when there is one: the class loader's way to a resource opens
        // a URL connection and looks through the system modules first, which a cold JVM pays
        // for in milliseconds.
        JarFile jar = ownJar();
        try (InputStream in = jar != null && jar.getEntry(INDEX.substring(1)) != null
                     ? jar.getInputStream(jar.getEntry(INDEX.substring(1)))
                     : JarNatives.class.getResourceAsStream(INDEX)) {
            if (in == null) {
                return null;
            }
            indexBytes = in.readAllBytes();
        }
        // Lines "key=value" and "# comment", as the build writes them (no escapes).
        Map<String, String> entries = new java.util.HashMap<>();
        for (String line : new String(indexBytes, StandardCharsets.UTF_8).split("\n")) {
            int equals = line.indexOf('=');
            if (!line.startsWith("#") && equals > 0) {
                entries.put(line.substring(0, equals).trim(), line.substring(equals + 1).trim());
            }
        }
        String platform = platform();
        List<String> platforms = new ArrayList<>();
        List<String> files = new ArrayList<>();
        for (String key : entries.keySet()) {
            int slash = key.indexOf('/');
            if (slash > 0) {
                String carried = key.substring(0, slash);
                if (!platforms.contains(carried)) {
                    platforms.add(carried);
                }
                if (carried.equals(platform)) {
                    files.add(key.substring(slash + 1));
                }
            }
        }
        platforms.sort(null);
        files.sort(null);
        index = new Index(indexBytes, entries, entries.getOrDefault("version", "unknown"), platform, platforms, files);
        return index;
    }

    /** Where the jar keeps {@code name} of {@code platform}. */
    private static String resource(String version, String platform, String name) {
        return "/tolvane/native/" + version + "/" + platform + "/" + name;
    }

    private static Path extract() throws IOException {
        // Every start after the first only checks, from what the jar's own directory says
        // of each entry (size, CRC-32): nothing on this path reads the index or pulls in
        // what a cold JVM pays for dearly (regular expressions, lambdas, java.time, SHA-256).
        // Classes outside a jar (a directory) go by the index alone.
        JarFile jar = ownJar();
        ZipEntry indexEntry = jar == null ? null : jar.getEntry(INDEX.substring(1));
        Index idx = indexEntry == null ? index() : null;
        String version = idx == null ? BuildIdentity.VERSION : idx.version();
        String platform = platform();
        List<String> files = idx == null ? List.of(LIBRARIES) : idx.files();
        // Builds of one version differ; the checksum of the index (which holds
        // the build and every file's hash) keeps their copies apart.
        long indexSum = indexEntry == null ? crc32(idx.bytes()) : indexEntry.getCrc();
        String build = version + "-" + Long.toHexString(indexSum | 1L << 32).substring(1);
        Path configured = cacheRoot();
        if (!Files.isDirectory(configured.getParent())) {
            Files.createDirectories(configured.getParent());  // throws on an existing one: asked only when missing
        }
        makeDirectory(configured);
        Path root = configured.toRealPath();
        checkPrivate(root);
        checkAncestors(root);
        Path dir = root.resolve(build).resolve(platform);
        makeDirectory(dir.getParent());
        checkPrivate(dir.getParent());
        makeDirectory(dir);
        checkPrivate(dir);
        boolean cleaned = false;
        for (String name : files) {
            String resource = resource(version, platform, name);
            ZipEntry entry = jar == null ? null : jar.getEntry(resource.substring(1));
            if (jar != null && entry == null) {
                continue;  // a library this jar does not carry for the platform
            }
            Path copy = dir.resolve(name);
            if (!matches(copy, resource, entry)) {
                if (!cleaned) {
                    removeStaleParts(dir);
                    cleaned = true;
                }
                Index full = index();
                String sizeAndHash = full.entries().get(platform + "/" + name);
                if (sizeAndHash == null) {
                    throw new IOException("the jar carries " + resource.substring(1) + " but its index does not list it");
                }
                int space = sizeAndHash.indexOf(' ');
                long size = Long.parseLong(sizeAndHash.substring(0, space));
                String hash = sizeAndHash.substring(space + 1).trim().toLowerCase(Locale.ROOT);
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

    private static long crc32(byte[] bytes) {
        CRC32 crc = new CRC32();
        crc.update(bytes);
        return crc.getValue();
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
            Path base = null;
            if (xdg != null && xdg.startsWith("/")) {
                base = Path.of(xdg);
            } else if (home.isAbsolute() && Files.isDirectory(home)) {
                base = home.resolve(".cache");
            }
            if (base != null) {
                // Made here, not later: a home mounted read-only may well hold a
                // .cache already, and then only this step tells.
                Path dir = (Files.isDirectory(base) ? base : Files.createDirectories(base)).resolve("tolvane-native");
                makeDirectory(dir);
                if (Files.isWritable(dir)) {
                    return dir;
                }
            }
        } catch (IOException e) {
            // A home that cannot be written to: the fallback below.
        }
        // No home (a service user's /nonexistent), or none to write to.
        return Path.of(System.getProperty("java.io.tmpdir"), "tolvane-native-" + ownUid());
    }

    /** Makes {@code dir} with mode 700 unless it exists. */
    private static void makeDirectory(Path dir) throws IOException {
        if (Files.isDirectory(dir, LinkOption.NOFOLLOW_LINKS)) {
            return;  // the common case, without the cost of building a mode
        }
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

    /** The jar these classes came from, opened once; see {@link #ownJar}. */
    private static JarFile ownJar;
    private static boolean ownJarLooked;

    /**
     * The jar these classes came from, opened once and kept (the zip code shares the file the
     * class loader has open already); null when they do not come from a jar (classes in a
     * directory).
     */
    private static JarFile ownJar() {
        if (ownJarLooked) {
            return ownJar;
        }
        ownJarLooked = true;
        try {
            java.security.CodeSource source = JarNatives.class.getProtectionDomain().getCodeSource();
            if (source == null || !"file".equals(source.getLocation().getProtocol())) {
                return null;
            }
            // A plain path as it is; one with escapes (a space is %20) through a URI.
            String raw = source.getLocation().getPath();
            Path path = raw.indexOf('%') < 0 ? Path.of(raw) : Path.of(source.getLocation().toURI());
            if (Files.isRegularFile(path)) {
                ownJar = new JarFile(path.toFile(), false);
            }
        } catch (IOException | java.net.URISyntaxException | SecurityException e) {
            // Not a jar of our own: resources through the class loader.
        }
        return ownJar;
    }

    /**
     * Whether the copy has the size and CRC-32 of the jar's entry (which the zip format keeps
     * for every entry); without the entry (classes in a directory), the copy is compared whole
     * with the resource.
     */
    private static boolean matches(Path copy, String resource, ZipEntry entry) throws IOException {
        if (!Files.isRegularFile(copy, LinkOption.NOFOLLOW_LINKS)) {
            return false;
        }
        if (entry == null || entry.getCrc() == -1 || entry.getSize() == -1) {
            try (InputStream in = JarNatives.class.getResourceAsStream(resource)) {
                return in != null && java.util.Arrays.equals(in.readAllBytes(), Files.readAllBytes(copy));
            }
        }
        if (Files.size(copy) != entry.getSize()) {
            return false;
        }
        CRC32 crc = new CRC32();
        try (java.io.FileInputStream in = new java.io.FileInputStream(copy.toFile())) {
            byte[] chunk = new byte[1 << 16];
            for (int n; (n = in.read(chunk)) > 0;) {
                crc.update(chunk, 0, n);
            }
        }
        return crc.getValue() == entry.getCrc();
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
        long limit = System.currentTimeMillis() - STALE_PART_MILLIS;
        try (DirectoryStream<Path> parts = Files.newDirectoryStream(dir, ".*.part")) {
            for (Path part : parts) {
                FileTime modified = Files.getLastModifiedTime(part, LinkOption.NOFOLLOW_LINKS);
                if (modified.toMillis() < limit) {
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

    private static MessageDigest sha256() {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JVM has SHA-256", e);
        }
    }
}
