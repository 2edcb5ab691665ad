package tolvane.testing;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Stream;

/**
 * This JVM's descriptor table as /proc shows it, for tests that a step leaves no descriptor
 * open. The JVM's own threads open and close files at any time (a cleaner closing what an earlier
 * test dropped), so a test compares what appeared, not the whole table.
 */
public final class Descriptors {
    private Descriptors() {}

    /** Every open descriptor of this JVM and what it names. */
    public static Map<Integer, String> own() throws IOException {
        Map<Integer, String> open = new TreeMap<>();
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            for (Path p : (Iterable<Path>) fds::iterator) {
                try {
                    open.put(Integer.parseInt(p.getFileName().toString()), Files.readSymbolicLink(p).toString());
                } catch (IOException closedMeanwhile) {
                    // the listing's own descriptor, or one closed while listed
                }
            }
        }
        return open;
    }

    /** The pipes open now that were not open in {@code before}: "fd -> pipe:[inode]". */
    public static List<String> pipesOpenedSince(Map<Integer, String> before) throws IOException {
        List<String> opened = new ArrayList<>();
        own().forEach((fd, what) -> {
            if (what.startsWith("pipe:") && !what.equals(before.get(fd))) {
                opened.add(fd + " -> " + what);
            }
        });
        return opened;
    }
}
