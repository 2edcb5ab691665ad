package tolvane.testing;

import static java.nio.charset.StandardCharsets.UTF_8;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import tolvane.management.nativ.process.CurrentProcess;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.InvalidUsernameException;

/**
 * Child JVM of the tests of text outside the Basic Multilingual Plane. It runs with UTF-8 as
 * its Java file encoding, in the locale its parent chose; its parent put the variable {@code
 * TEXT_\uD83D\uDE00} into its environment, and, with the argument {@code identity}, a user and
 * group database in which root is called {@code r\uD83D\uDE00t} (group {@code g\uD834\uDD1E},
 * home {@code /h\uD83D\uDE00}). Every finding is printed as "CHECK what expected actual" with
 * both sides in hex, so that nothing depends on how the output is decoded.
 */
public final class SupplementaryTextMain {
    static final String EMOJI = "\uD83D\uDE00";
    static final String CLEF = "\uD834\uDD1E";
    /** The variable the parent sets, and its value. */
    public static final String VARIABLE = "TEXT_" + EMOJI;
    public static final String VALUE = "a" + CLEF + "b";

    private static final List<String> LINES = new ArrayList<>();

    private SupplementaryTextMain() {}

    private static void check(String what, byte[] expected, byte[] actual) {
        HexFormat hex = HexFormat.of();
        LINES.add("CHECK " + what + " " + hex.formatHex(expected) + " "
                + (actual == null ? "null" : hex.formatHex(actual)));
    }

    private static void check(String what, String expected, String actual) {
        check(what, expected.getBytes(UTF_8), actual == null ? null : actual.getBytes(UTF_8));
    }

    public static void main(String[] args) throws Exception {
        Path base = Path.of(args[0]);
        // Without UTF-8 as its file-name encoding (a JVM in the C locale) the JDK cannot make
        // such paths at all; then only the texts that are strings have them.
        boolean utf8Names = "UTF-8".equals(System.getProperty("sun.jnu.encoding"));
        startWithTextEverywhere(base, utf8Names ? EMOJI : "", utf8Names ? CLEF : "");
        environment();
        if (args.length > 1 && args[1].equals("identity")) {
            identity();
        }
        LINES.forEach(System.out::println);
    }

    /** Arguments, environment entries, and in names the working directory and both redirects. */
    private static void startWithTextEverywhere(Path base, String emojiInNames, String clefInNames)
            throws Exception {
        Path dir = Files.createDirectories(base.resolve("d" + emojiInNames + clefInNames));
        String script = "cat /proc/$$/cmdline > cmdline; cat /proc/$$/environ > environ; pwd > pwd; "
                + "echo out; echo err >&2";
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", script, "sh", EMOJI, "a" + CLEF + "b")
                .environment("N" + EMOJI, "v" + CLEF).environment("PLAIN", EMOJI)
                .directory(dir)
                .standardOutput(ProcessRequest.Redirect.to(dir.resolve("out-" + emojiInNames)))
                .standardError(ProcessRequest.Redirect.appendTo(Path.of("err-" + clefInNames)))
                .start()) {
            p.waitFor();
            check("exit", "0", Integer.toString(p.exitCode()));
        }
        check("cmdline", ("/bin/sh\0-c\0" + script + "\0sh\0" + EMOJI + "\0a" + CLEF + "b\0").getBytes(UTF_8),
                Files.readAllBytes(dir.resolve("cmdline")));
        List<String> environ = Arrays.asList(new String(Files.readAllBytes(dir.resolve("environ")), UTF_8)
                .split("\0"));
        for (String entry : List.of("N" + EMOJI + "=v" + CLEF, "PLAIN=" + EMOJI)) {
            check("environ", entry, environ.contains(entry) ? entry : "missing");
        }
        check("pwd", dir + "\n", Files.readString(dir.resolve("pwd"), UTF_8));
        List<String> names = new ArrayList<>();
        try (var listing = Files.list(dir)) {
            listing.forEach(f -> names.add(f.getFileName().toString()));
        }
        check("stdout-file", "out\n", names.contains("out-" + emojiInNames)
                ? Files.readString(dir.resolve("out-" + emojiInNames), UTF_8) : "missing " + names);
        check("stderr-file", "err\n", names.contains("err-" + clefInNames)
                ? Files.readString(dir.resolve("err-" + clefInNames), UTF_8) : "missing " + names);
    }

    /** The C library's environment as this library reads it, against the JDK's reading. */
    private static void environment() {
        if ("UTF-8".equals(System.getProperty("sun.jnu.encoding"))) {
            check("System.getenv", VALUE, System.getenv(VARIABLE));
        }
        check("getenv", VALUE, CurrentProcess.getenv(VARIABLE));
        String entry = VARIABLE + "=" + VALUE;
        check("environment", entry, CurrentProcess.environment().contains(entry) ? entry : "missing");
    }

    /** Names and home directory from the user and group databases, and names given to them. */
    private static void identity() throws Exception {
        check("user", "r" + EMOJI + "t", CurrentProcess.user());
        check("group", "g" + CLEF, CurrentProcess.group());
        check("home", "/h" + EMOJI, UnixProcessGlue.getCurrentProcessUserOSHomeDir());
        try (RecordingHandler trace = new RecordingHandler("tolvane.management.nativ.process")) {
            CurrentProcess.setGroup("g" + CLEF);
            CurrentProcess.setUser("r" + EMOJI + "t");
            String line = "Successfully set the process user to: [r" + EMOJI + "t]";
            check("trace", line, trace.messages().contains(line) ? line : trace.messages().toString());
        }
        try {
            CurrentProcess.setUser("nobody" + EMOJI);
            check("unknown-user", "thrown", "not thrown");
        } catch (InvalidUsernameException e) {
            String quoted = "[nobody" + EMOJI + "]";
            check("unknown-user", quoted, e.getMessage().contains(quoted) ? quoted : e.getMessage());
        }
    }
}
