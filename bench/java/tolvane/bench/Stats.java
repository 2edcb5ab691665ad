package tolvane.bench;

import java.util.Arrays;

/** Order statistics of a set of samples (nearest rank). */
final class Stats {
    final int count;
    final double median;
    final double p90;

    private Stats(long[] samples) {
        long[] sorted = samples.clone();
        Arrays.sort(sorted);
        count = sorted.length;
        median = rank(sorted, 0.5);
        p90 = rank(sorted, 0.9);
    }

    static Stats of(long[] samples) {
        return new Stats(samples);
    }

    private static double rank(long[] sorted, double q) {
        if (sorted.length == 0) {
            return Double.NaN;
        }
        int index = (int) Math.ceil(q * sorted.length) - 1;
        return sorted[Math.max(0, Math.min(sorted.length - 1, index))];
    }
}
