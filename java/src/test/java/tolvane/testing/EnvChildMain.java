package tolvane.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import tolvane.management.nativ.process.EnvUtilGlue;

/**
 * Child JVM of the environment tests. Steps: {@code getenv=NAME} (a bare
 * {@code getenv} passes null) prints the value, {@code length=NAME} its length,
 * {@code entire} compares native_getentireenv with the environment the process
 * was started with (/proc/self/environ), entry by entry. Non-ASCII characters
 * are printed as \\uXXXX, and may be given so in names, so that neither depends
 * on the locale of either JVM; the trace follows as "trace: ..." lines.
 */
public final class EnvChildMain {
    private EnvChildMain() {}

    public static void main(String[] args) throws IOException {
        List<String> lines = new ArrayList<>();
        try (RecordingHandler trace = new RecordingHandler("tolvane.management.nativ.process")) {
            for (String step : args) {
                int eq = step.indexOf('=');
                String op = eq < 0 ? step : step.substring(0, eq);
                String name = eq < 0 ? null : unescape(step.substring(eq + 1));
                switch (op) {
                    case "getenv":
                        lines.add("getenv " + escape(name) + " = [" + escape(EnvUtilGlue.native_getenv(name)) + "]");
                        break;
                    case "length":
                        lines.add("length " + escape(name) + " = " + EnvUtilGlue.native_getenv(name).length());
                        break;
                    case "entire":
                        lines.addAll(compareEntire());
                        break;
                    default:
                        throw new IllegalArgumentException(step);
                }
            }
            for (String m : trace.messages()) {
                lines.add("trace: " + escape(m));
            }
        }
        for (String line : lines) {
            System.out.println(line);
        }
    }

    private static List<String> compareEntire() throws IOException {
        String[] entries = EnvUtilGlue.native_getentireenv();
        List<String> started = new ArrayList<>();
        byte[] raw = Files.readAllBytes(Path.of("/proc/self/environ"));
        int from = 0;
        for (int i = 0; i < raw.length; i++) {
            if (raw[i] == 0) {
                started.add(new String(raw, from, i - from, StandardCharsets.UTF_8));
                from = i + 1;
            }
        }
        List<String> out = new ArrayList<>();
        if (entries == null) {
            out.add("entire null of " + started.size());
            return out;
        }
        out.add("entire " + entries.length + " of " + started.size());
        for (int i = 0; i < Math.min(entries.length, started.size()); i++) {
            if (!entries[i].equals(started.get(i))) {
                out.add("mismatch at " + i + ": [" + escape(entries[i]) + "] started with [" + escape(started.get(i))
                        + "]");
            }
        }
        for (String e : entries) {
            out.add("entry [" + escape(e) + "]");
        }
        return out;
    }

    static String unescape(String s) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            if (s.startsWith("\\u", i) && i + 6 <= s.length()) {
                b.append((char) Integer.parseInt(s.substring(i + 2, i + 6), 16));
                i += 5;
            } else {
                b.append(s.charAt(i));
            }
        }
        return b.toString();
    }

    static String escape(String s) {
        if (s == null) {
            return "null";
        }
        StringBuilder b = new StringBuilder();
        for (char c : s.toCharArray()) {
            if (c < 0x20 || c > 0x7e) {
                b.append(String.format("\\u%04x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }
}
