package tolvane.management.nativ.process;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import tolvane.management.nativ.process.exception.NativeProcessException;

/**
 * Everything a start can set, as a builder: executable, arguments, environment entries, working
 * directory, priority, file-creation mask, user, group, process group, standard-stream
 * redirection, attached or detached.
 *
 * <pre>{@code
 * try (NativeProcess p = ProcessRequest.of("/usr/bin/env")
 *         .environment("GREETING=hello")
 *         .standardOutput(Path.of("/tmp/env.txt"), Redirect.TRUNCATE)
 *         .start()) {
 *     p.waitFor();
 *     System.out.println("exit code " + p.exitCode());
 * }
 * }</pre>
 *
 * <p>What Java can check is checked when the value is set ({@link IllegalArgumentException});
 * what only the system can tell (a missing executable, an unknown user) arrives as the library's
 * typed exceptions from {@link #start()}.
 */
public final class ProcessRequest {
    /** How an output redirect treats an existing file. */
    public enum Redirect {
        /** Every write goes to the end of the file. */
        APPEND,
        /** The file is cut to length 0 when the child opens it. */
        TRUNCATE
    }

    /** Priority that keeps the child at the server's own nice value. */
    public static final int INHERIT_PRIORITY = -1;

    private final String executable;
    private final List<String> arguments = new ArrayList<>();
    private final List<String> environment = new ArrayList<>();
    private String directory;
    private int priority = INHERIT_PRIORITY;
    private int umask = -1;
    private String user;
    private String group;
    private int processGroup = -1;
    private String stdin;
    private String stdout;
    private String stderr;
    private boolean inherit;
    private boolean detached;

    private ProcessRequest(String executable) {
        this.executable = requireText("executable", executable);
    }

    /**
     * A request to run {@code executable}: a path, or a bare name looked up along {@code PATH}
     * (the child's {@code PATH}, after the environment entries of this request).
     *
     * @param executable the program
     * @return the request
     */
    public static ProcessRequest of(String executable) {
        return new ProcessRequest(executable);
    }

    /**
     * A request for {@code command[0]} with the rest as its arguments.
     *
     * @param command the program and its arguments
     * @return the request
     */
    public static ProcessRequest of(String... command) {
        if (command.length == 0) {
            throw new IllegalArgumentException("empty command");
        }
        ProcessRequest r = new ProcessRequest(command[0]);
        for (int i = 1; i < command.length; i++) {
            r.argument(command[i]);
        }
        return r;
    }

    /**
     * Adds arguments after the executable's name.
     *
     * @param args the arguments, in order
     * @return this request
     */
    public ProcessRequest argument(String... args) {
        for (String a : args) {
            arguments.add(requireNoNul("argument", Objects.requireNonNull(a, "argument")));
        }
        return this;
    }

    /**
     * Adds environment entries to the inherited environment: {@code NAME=value} sets (or
     * replaces) a variable, a bare {@code NAME} removes it.
     *
     * @param entries the entries, applied in order
     * @return this request
     */
    public ProcessRequest environment(String... entries) {
        for (String e : entries) {
            requireText("environment entry", e);
            if (e.startsWith("=")) {
                throw new IllegalArgumentException("environment entry without a name: " + e);
            }
            environment.add(e);
        }
        return this;
    }

    /**
     * The directory the child changes into; relative redirect names are taken from it too.
     *
     * @param dir the directory
     * @return this request
     */
    public ProcessRequest directory(Path dir) {
        this.directory = requireText("directory", dir.toString());
        return this;
    }

    /**
     * Scheduling priority 0 to 39: the child runs at nice value {@code priority - 20} (0 is the
     * most favourable, 39 the least; an unprivileged server cannot go below its own nice value,
     * and the child then keeps the server's). Default: the server's own nice value.
     *
     * @param priority 0 to 39
     * @return this request
     */
    public ProcessRequest priority(int priority) {
        if (priority < 0 || priority > 39) {
            throw new IllegalArgumentException("priority must be 0 to 39: " + priority);
        }
        this.priority = priority;
        return this;
    }

    /**
     * The child's file-creation mask, 0 to 0777. Default: the server's own.
     *
     * @param mask the mask
     * @return this request
     */
    public ProcessRequest umask(int mask) {
        if (mask < 0 || mask > 0777) {
            throw new IllegalArgumentException("umask must be 0 to 0777: " + Integer.toOctalString(mask));
        }
        this.umask = mask;
        return this;
    }

    /**
     * Runs the child as this user. Without {@link #group(String)} a privileged server also gives
     * it the user's primary group and no supplementary groups (unless the environment variable
     * {@code __JNI_PROCESS_DISABLE_FORCEGROUP} is set).
     *
     * @param name the user's name
     * @return this request
     */
    public ProcessRequest user(String name) {
        this.user = requireText("user", name);
        return this;
    }

    /**
     * Runs the child with this group (a privileged server also drops the supplementary groups).
     *
     * @param name the group's name
     * @return this request
     */
    public ProcessRequest group(String name) {
        this.group = requireText("group", name);
        return this;
    }

    /**
     * Puts the child into the existing process group {@code pgid}. Default: the server's group.
     *
     * @param pgid the id of the process group
     * @return this request
     */
    public ProcessRequest processGroup(int pgid) {
        if (pgid <= 0) {
            throw new IllegalArgumentException("process group id must be positive: " + pgid);
        }
        this.processGroup = pgid;
        return this;
    }

    /**
     * Makes the child the leader of a new process group.
     *
     * @return this request
     */
    public ProcessRequest newProcessGroup() {
        this.processGroup = 0;
        return this;
    }

    /**
     * Reads standard input from {@code file}. Without it, standard input is /dev/null (unless inherited).
     *
     * @param file the file to read
     * @return this request
     */
    public ProcessRequest standardInput(Path file) {
        this.stdin = redirectName(file);
        return this;
    }

    /**
     * Writes standard output to {@code file}, created when missing. Without it, it is inherited.
     *
     * @param file the file to write
     * @param mode append to it or truncate it
     * @return this request
     */
    public ProcessRequest standardOutput(Path file, Redirect mode) {
        this.stdout = marked(redirectName(file), mode);
        return this;
    }

    /**
     * Writes standard error to {@code file}, created when missing. Without it, it is inherited.
     *
     * @param file the file to write
     * @param mode append to it or truncate it
     * @return this request
     */
    public ProcessRequest standardError(Path file, Redirect mode) {
        this.stderr = marked(redirectName(file), mode);
        return this;
    }

    /**
     * The child keeps all three standard streams of the server; redirects are ignored.
     *
     * @return this request
     */
    public ProcessRequest inheritStandardStreams() {
        this.inherit = true;
        return this;
    }

    /**
     * Starts the process detached: it is not a child of the server (it is re-parented away at
     * once), so its exit code is never learned, but it can be watched and signalled.
     *
     * @return this request
     */
    public ProcessRequest detached() {
        this.detached = true;
        return this;
    }

    /**
     * Starts the process; returns once its program runs.
     *
     * @return the started process
     * @throws NativeProcessException when the start fails; the subclass tells why
     */
    public NativeProcess start() throws NativeProcessException {
        String[] std = null;
        boolean anyRedirect = stdin != null || stdout != null || stderr != null;
        if (!inherit && anyRedirect) {
            std = new String[] {stdin, stdout, stderr};
        }
        long handle = UnixProcessGlue.create(executable, arguments.toArray(new String[0]),
                environment.isEmpty() ? null : environment.toArray(new String[0]), directory,
                priority == INHERIT_PRIORITY ? CurrentState.nice() + 20 : priority, std,
                umask < 0 ? CurrentState.umask() : umask, group, user,
                processGroup < 0 ? CurrentState.processGroup() : processGroup, null,
                inherit || !anyRedirect, detached);
        return NativeProcess.own(handle);
    }

    private static String redirectName(Path file) {
        String name = requireText("redirect file", file.toString());
        if (name.startsWith("!")) {
            // A leading '!' is the truncate marker of the native layer.
            throw new IllegalArgumentException("redirect file name may not begin with '!': " + name);
        }
        return name;
    }

    private static String marked(String name, Redirect mode) {
        return Objects.requireNonNull(mode, "mode") == Redirect.TRUNCATE ? "!" + name : name;
    }

    private static String requireText(String what, String value) {
        Objects.requireNonNull(value, what);
        if (value.isEmpty()) {
            throw new IllegalArgumentException(what + " is empty");
        }
        return requireNoNul(what, value);
    }

    private static String requireNoNul(String what, String value) {
        if (value.indexOf('\0') >= 0) {
            throw new IllegalArgumentException(what + " contains a NUL character");
        }
        return value;
    }

    /** The server's own nice value, mask and process group, read from /proc/self. */
    static final class CurrentState {
        // Field numbers of proc(5)'s /proc/<pid>/stat.
        private static final int PGRP_FIELD = 5;
        private static final int NICE_FIELD = 19;

        private CurrentState() {}

        static int nice() {
            String[] f = statFields();
            return f == null ? 0 : Integer.parseInt(f[NICE_FIELD - 3]);
        }

        static int processGroup() {
            String[] f = statFields();
            return f == null ? 0 : Integer.parseInt(f[PGRP_FIELD - 3]);
        }

        static long umask() {
            try {
                for (String line : Files.readAllLines(Path.of("/proc/self/status"), StandardCharsets.UTF_8)) {
                    if (line.startsWith("Umask:")) {
                        return Long.parseLong(line.substring(6).trim(), 8);
                    }
                }
            } catch (java.io.IOException | NumberFormatException e) {
                // fall through to the usual default
            }
            return 022;
        }

        // The fields after the command name (which may hold blanks): index 0 is field 3.
        private static String[] statFields() {
            try {
                String stat = Files.readString(Path.of("/proc/self/stat"), StandardCharsets.UTF_8);
                return stat.substring(stat.lastIndexOf(')') + 2).trim().split(" ");
            } catch (java.io.IOException e) {
                return null;
            }
        }
    }
}
