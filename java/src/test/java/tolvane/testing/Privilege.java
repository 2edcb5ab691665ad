package tolvane.testing;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Tests that take other users' ids, or need a privilege only root has, skip for a plain user
 * with one reason, "needs root: <what for>", so that the test command's summary counts them
 * together.
 */
public final class Privilege {
    private Privilege() {}

    /** True when this process's effective user id is 0. */
    public static boolean isRoot() {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("Uid:")) {
                    return "0".equals(line.substring(4).trim().split("\\s+")[1]);
                }
            }
            return false;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Skips the calling test unless it runs as root. */
    public static void assumeRoot(String whatFor) {
        assumeTrue(isRoot(), "needs root: " + whatFor);
    }
}
