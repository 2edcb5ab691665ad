package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import tolvane.testing.ChildJvm;

/**
 * The soak (tolvane.testing.SoakMain) in a JVM of its own: 16 threads mixing every kind of start
 * and supervision call for TOLVANE_SOAK_SECONDS seconds (20 by default; `./build.sh soak SECONDS`
 * runs it longer). Afterwards that JVM holds the descriptors and threads it held before, its
 * resident size and native heap have not grown beyond noise, and it has no child left, running or
 * ended.
 */
class SoakTest {
    /** Growth of resident size and native heap that JIT compilation and allocator noise may explain. */
    private static final long RSS_NOISE_KB = 24 * 1024;
    private static final long MALLOC_NOISE_KB = 8 * 1024;

    @Test
    void sixteenThreadsLeaveNothingBehind() throws Exception {
        String seconds = System.getenv().getOrDefault("TOLVANE_SOAK_SECONDS", "20");
        // A fixed heap, resident from the start, and a fixed number of compiler
        // threads: what remains is what the soak itself leaves.
        ChildJvm.Result r = ChildJvm.run(Map.of(),
                List.of("-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch", "-XX:-UseDynamicNumberOfCompilerThreads"),
                "tolvane.testing.SoakMain", seconds);
        String out = r.output();
        System.out.println(out);
        assertEquals(0, r.exitCode(), out);
        assertFalse(r.hasJniWarnings(), out);
        assertFalse(out.contains("ERROR:"), out);
        Map<String, String> v = new HashMap<>();
        for (String line : out.split("\n")) {
            int colon = line.indexOf(':');
            if (colon > 0) {
                v.put(line.substring(0, colon), line.substring(colon + 1));
            }
        }
        assertTrue(Long.parseLong(v.get("STARTS")) > 100, out);
        assertTrue(Long.parseLong(v.get("FAILED_STARTS")) > 10, out);
        long[] fds = pair(v.get("FDS"));
        long[] threads = pair(v.get("THREADS"));
        long[] rss = pair(v.get("RSS_KB"));
        long[] malloc = pair(v.get("MALLOC_KB"));
        assertEquals(fds[0], fds[1], "descriptors: " + out);
        assertEquals(threads[0], threads[1], "threads: " + out);
        assertTrue(rss[1] - rss[0] < RSS_NOISE_KB, "resident size grew: " + out);
        assertTrue(malloc[1] - malloc[0] < MALLOC_NOISE_KB, "native heap grew: " + out);
        assertEquals(v.get("FAILED_DETACHED"), v.get("ORPHANS_REAPED"), "orphans: " + out);
        assertEquals("0", v.get("CHILDREN"), "children left: " + out);
        assertEquals("-10", v.get("REAP"), "waitpid must find no child at all (ECHILD): " + out);
    }

    private static long[] pair(String text) {
        String[] parts = text.split(",");
        return new long[] {Long.parseLong(parts[0].trim()), Long.parseLong(parts[1].trim())};
    }
}
