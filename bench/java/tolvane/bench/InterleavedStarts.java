package tolvane.bench;

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;

/**
 * Start latency of several methods measured side by side in one JVM: each method warmed up, then
 * all of them in shuffled batches, so that a change of the machine's load falls on every method
 * alike. Prints "start METHOD MEDIAN_US P90_US" per method.
 */
final class InterleavedStarts {
    /** One start (and wait) by the named method. */
    interface Start {
        void once(String method) throws Exception;
    }

    private InterleavedStarts() {}

    static void run(String[] methods, int n, int batch, long seed, Start start) throws Exception {
        Map<String, long[]> samples = new LinkedHashMap<>();
        for (String m : methods) {
            for (int i = 0; i < 300; i++) {
                start.once(m);  // warm-up
            }
            samples.put(m, new long[n]);
        }
        Random random = new Random(seed);
        List<String> order = new ArrayList<>(List.of(methods));
        for (int done = 0; done < n; done += batch) {
            Collections.shuffle(order, random);
            for (String m : order) {
                long[] s = samples.get(m);
                for (int i = done; i < Math.min(n, done + batch); i++) {
                    long t0 = System.nanoTime();
                    start.once(m);
                    s[i] = System.nanoTime() - t0;
                }
            }
        }
        for (String m : methods) {
            Stats st = Stats.of(samples.get(m));
            System.out.printf(Locale.ROOT, "start %s %.1f %.1f%n", m, st.median / 1000, st.p90 / 1000);
        }
    }
}
