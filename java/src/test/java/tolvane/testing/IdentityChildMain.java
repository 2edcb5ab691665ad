package tolvane.testing;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import tolvane.management.nativ.process.UnixProcessGlue;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Child JVM of the identity tests. Runs its arguments as steps and prints one
 * line per step, then the trace records ("trace: ..."):
 * {@code user}, {@code group}, {@code home} (the getters), {@code setUser=NAME},
 * {@code setGroup=NAME} (a bare {@code setUser} or {@code setGroup} passes null),
 * {@code status} (the ids in /proc/self/status), {@code fill} and {@code release}
 * (the descriptor table). Line ends inside messages are printed as "\n".
 */
public final class IdentityChildMain {
    private IdentityChildMain() {}

    public static void main(String[] args) throws Exception {
        // What a failing step needs is loaded while descriptors are still free.
        for (String name : List.of("AccessDeniedException", "InvalidGroupException", "InvalidUsernameException",
                "OutOfFileHandlesException", "OutOfMemoryException", "ProcessOpException")) {
            Class.forName("tolvane.management.nativ.process.exception." + name);
        }
        Class.forName(IdentityHooks.class.getName());
        List<String> lines = new ArrayList<>();
        try (RecordingHandler trace = new RecordingHandler("tolvane.management.nativ.process")) {
            try {
                UnixProcessGlue.getCurrentProcessUser();  // loads what the trace needs
            } catch (NativeProcessException e) {
                // the cases with a broken database fail here already; the steps show it
            }
            trace.clear();
            for (String step : args) {
                lines.add(run(step));
            }
            for (String m : trace.messages()) {
                lines.add("trace: " + escape(m));
            }
        }
        for (String line : lines) {
            System.out.println(line);
        }
    }

    private static String run(String step) throws IOException {
        int eq = step.indexOf('=');
        String op = eq < 0 ? step : step.substring(0, eq);
        String name = eq < 0 ? null : step.substring(eq + 1);
        try {
            switch (op) {
                case "user":
                    return "user = " + UnixProcessGlue.getCurrentProcessUser();
                case "group":
                    return "group = " + UnixProcessGlue.getCurrentProcessGroup();
                case "home":
                    return "home = " + UnixProcessGlue.getCurrentProcessUserOSHomeDir();
                case "setUser":
                    UnixProcessGlue.setCurrentProcessUser(name);
                    return step + " = ok";
                case "setGroup":
                    UnixProcessGlue.setCurrentProcessGroup(name);
                    return step + " = ok";
                case "status":
                    return status();
                case "fill":
                    return "fill = " + (IdentityHooks.fillDescriptorTable() > 0);
                case "release":
                    IdentityHooks.releaseDescriptors();
                    return "release = ok";
                default:
                    throw new IllegalArgumentException(step);
            }
        } catch (NativeProcessException e) {
            return step + " ! " + e.getClass().getSimpleName() + ": " + escape(e.getMessage());
        }
    }

    private static String status() throws IOException {
        StringBuilder out = new StringBuilder("status");
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("Uid:") || line.startsWith("Gid:") || line.startsWith("Groups:")) {
                String[] parts = line.split("\\s+", 2);
                String value = parts.length > 1 ? parts[1].trim().replaceAll("\\s+", ",") : "";
                out.append(' ').append(parts[0]).append(value);
            }
        }
        return out.toString();
    }

    static String escape(String s) {
        return s == null ? "null" : s.replace("\n", "\\n");
    }
}
