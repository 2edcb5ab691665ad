package tolvane.management.nativ.process;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.logging.Level;
import java.util.logging.Logger;
import tolvane.management.nativ.process.exception.AccessDeniedException;
import tolvane.management.nativ.process.exception.InvalidDirectoryException;
import tolvane.management.nativ.process.exception.InvalidFileException;
import tolvane.management.nativ.process.exception.InvalidGroupException;
import tolvane.management.nativ.process.exception.InvalidPriorityException;
import tolvane.management.nativ.process.exception.InvalidProcessGroupException;
import tolvane.management.nativ.process.exception.InvalidUsernameException;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.exception.ProcessOpException;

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
 * <p>What Java can check is checked when the value is set ({@link IllegalArgumentException}; a
 * text must be one the system can be given exactly, so it may not hold a NUL character or an
 * unpaired surrogate);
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
     * @param executable the program to run: a path, or a bare name looked up along {@code PATH}
     * @return a new request for that program, with no arguments and nothing else set
     * @throws NullPointerException when {@code executable} is null
     * @throws IllegalArgumentException when {@code executable} is empty, holds a NUL character or
     *     an unpaired surrogate
     */
    public static ProcessRequest of(String executable) {
        return new ProcessRequest(executable);
    }

    /**
     * A request for {@code command[0]} with the rest as its arguments.
     *
     * @param command the executable, as for {@link #of(String)}, followed by its arguments
     * @return a new request for that command, with nothing else set
     * @throws IllegalArgumentException when {@code command} is empty, or one of its texts is
     *     not one the system can be given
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
     * Adds arguments after the executable's name, after those added before.
     *
     * @param args the arguments, in order; an empty one is passed as it is
     * @return this request
     * @throws NullPointerException when an argument is null
     * @throws IllegalArgumentException when an argument holds a NUL character or an unpaired
     *     surrogate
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
     * @param entries the entries, applied in order after those added before
     * @return this request
     * @throws NullPointerException when an entry is null
     * @throws IllegalArgumentException when an entry is empty, begins with {@code =}, holds a
     *     NUL character or an unpaired surrogate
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
     * Default: the server's working directory.
     *
     * @param dir the working directory of the child
     * @return this request
     * @throws IllegalArgumentException when the path's text is empty, holds a NUL character or
     *     an unpaired surrogate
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
     * @param priority the priority, 0 to 39
     * @return this request
     * @throws IllegalArgumentException when {@code priority} is outside 0 to 39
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
     * @param mask the mask, 0 to 0777 (usually written in octal)
     * @return this request
     * @throws IllegalArgumentException when {@code mask} is outside 0 to 0777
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
     * @param name the user's name; whether it exists is learned at {@link #start()}
     * @return this request
     * @throws IllegalArgumentException when {@code name} is empty, holds a NUL character or an
     *     unpaired surrogate
     */
    public ProcessRequest user(String name) {
        this.user = requireText("user", name);
        return this;
    }

    /**
     * Runs the child with this group (a privileged server also drops the supplementary groups).
     *
     * @param name the group's name; whether it exists is learned at {@link #start()}
     * @return this request
     * @throws IllegalArgumentException when {@code name} is empty, holds a NUL character or an
     *     unpaired surrogate
     */
    public ProcessRequest group(String name) {
        this.group = requireText("group", name);
        return this;
    }

    /**
     * Puts the child into the existing process group {@code pgid}. Default: the server's group.
     *
     * @param pgid the id of the process group; whether it exists is learned at {@link #start()}
     * @return this request
     * @throws IllegalArgumentException when {@code pgid} is not positive
     */
    public ProcessRequest processGroup(int pgid) {
        if (pgid <= 0) {
            throw new IllegalArgumentException("process group id must be positive: " + pgid);
        }
        this.processGroup = pgid;
        return this;
    }

    /**
     * Makes the child the leader of a new process group, whose id is the child's id; the whole
     * group can then be stopped with {@link NativeProcess#stop(java.time.Duration, boolean)}.
     *
     * @return this request
     */
    public ProcessRequest newProcessGroup() {
        this.processGroup = 0;
        return this;
    }

    /**
     * Reads standard input from {@code file}. Without it the child reads /dev/null: it never
     * reads the server's own standard input unless {@link #inheritStandardStreams()} asks so.
     *
     * @param file the file to read, relative to {@link #directory(Path)} when set
     * @return this request
     * @throws IllegalArgumentException when the path's text is empty, begins with {@code !},
     *     holds a NUL character or an unpaired surrogate
     */
    public ProcessRequest standardInput(Path file) {
        this.stdin = redirectName(file);
        return this;
    }

    /**
     * Writes standard output to {@code file}, created when missing. Without it, it is inherited.
     *
     * @param file the file to write, relative to {@link #directory(Path)} when set
     * @param mode whether an existing file is appended to or cut to length 0
     * @return this request
     * @throws NullPointerException when {@code mode} is null
     * @throws IllegalArgumentException when the path's text is empty, begins with {@code !},
     *     holds a NUL character or an unpaired surrogate
     */
    public ProcessRequest standardOutput(Path file, Redirect mode) {
        this.stdout = marked(redirectName(file), mode);
        return this;
    }

    /**
     * Writes standard error to {@code file}, created when missing. Without it, it is inherited.
     *
     * @param file the file to write, relative to {@link #directory(Path)} when set
     * @param mode whether an existing file is appended to or cut to length 0
     * @return this request
     * @throws NullPointerException when {@code mode} is null
     * @throws IllegalArgumentException when the path's text is empty, begins with {@code !},
     *     holds a NUL character or an unpaired surrogate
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
     * Starts the process; returns once its program runs. A failure is the library's typed
     * exception with what failed named ahead of the library's text (the executable, directory,
     * user, group, redirect file, process group or priority), and the library's own exception as
     * its cause. One {@code FINE} record on the logger
     * {@code tolvane.management.nativ.process.NativeProcess} tells what was started (names of
     * environment entries only, never their values).
     *
     * @return the started process
     * @throws ProcessOpException when the server's own nice value could not be read for the
     *     default (the child never gets a looser value instead)
     * @throws NativeProcessException when the start fails; the subclass tells what failed, for
     *     example {@link tolvane.management.nativ.process.exception.InvalidExecutableException},
     *     {@link InvalidDirectoryException}, {@link InvalidUsernameException},
     *     {@link InvalidFileException} or
     *     {@link tolvane.management.nativ.process.exception.CreateProcessTimeoutException}
     */
    public NativeProcess start() throws NativeProcessException {
        int childPriority = priority;
        long childUmask = umask;
        int childGroup = processGroup;
        if (priority == INHERIT_PRIORITY || umask < 0 || processGroup < 0) {
            long d = SupervisionGlue.readDefaults();
            if (d < 0) {
                throw new ProcessOpException("executable " + executable
                        + ": cannot read the server's nice value for the child's default: " + SupervisionGlue.describe((int) -d));
            }
            childPriority = priority == INHERIT_PRIORITY ? (int) (d >>> 48) : priority;
            childUmask = umask < 0 ? (d >>> 32) & 0xffff : umask;
            childGroup = processGroup < 0 ? (int) d : processGroup;
        }
        // With the array, standard input without a file is /dev/null; without it the child
        // would read the server's own standard input.
        String[] std = inherit ? null : new String[] {stdin, stdout, stderr};
        long ticksBefore = detached ? SupervisionGlue.bootTicks() : 0;
        long handle;
        try {
            handle = UnixProcessGlue.create(executable, arguments.toArray(new String[0]),
                    environment.isEmpty() ? null : environment.toArray(new String[0]), directory, childPriority, std,
                    childUmask, group, user, childGroup, null, inherit, detached);
        } catch (NativeProcessException e) {
            throw Failures.naming(e, subject(e));
        }
        NativeProcess p = NativeProcess.started(handle, detached, ticksBefore, processGroup == 0);
        if (LOG.isLoggable(Level.FINE)) {
            LOG.fine("Started pid " + p.pid() + ": " + describe(childPriority, childUmask, childGroup));
        }
        return p;
    }

    private static final Logger LOG = Logger.getLogger("tolvane.management.nativ.process.NativeProcess");

    /** What the start was, for the log: never the values of environment entries. */
    private String describe(int childPriority, long childUmask, int childGroup) {
        StringBuilder b = new StringBuilder(executable).append(' ').append(arguments);
        b.append(", directory ").append(directory == null ? "(the server's)" : directory);
        b.append(", user ").append(user == null ? "(the server's)" : user);
        b.append(", group ").append(group == null ? (user == null ? "(the server's)" : "(the user's)") : group);
        b.append(", nice ").append(childPriority - 20).append(", umask 0").append(Long.toOctalString(childUmask));
        b.append(", process group ").append(processGroup == 0 ? "new" : Integer.toString(childGroup));
        if (!environment.isEmpty()) {
            b.append(", environment");
            for (String e : environment) {
                int eq = e.indexOf('=');
                b.append(eq < 0 ? " -" + e : " " + e.substring(0, eq) + "=…");
            }
        }
        if (inherit) {
            b.append(", standard streams inherited");
        } else {
            b.append(", stdin ").append(stdin == null ? "/dev/null" : stdin);
            b.append(", stdout ").append(stdout == null ? "(the server's)" : stdout);
            b.append(", stderr ").append(stderr == null ? "(the server's)" : stderr);
        }
        if (detached) {
            b.append(", detached");
        }
        return b.toString();
    }

    /** What a failed start names, by the kind of failure. */
    private String subject(NativeProcessException e) {
        String exe = "executable " + executable;
        if (e instanceof InvalidDirectoryException) {
            return "directory " + directory;
        }
        if (e instanceof InvalidUsernameException) {
            return "user " + user;
        }
        if (e instanceof InvalidGroupException) {
            return group != null ? "group " + group : "group of user " + user;
        }
        if (e instanceof InvalidProcessGroupException) {
            return "process group " + processGroup;
        }
        if (e instanceof InvalidPriorityException) {
            return "priority " + priority;
        }
        if (e instanceof InvalidFileException) {
            return redirectSubject();
        }
        if (e instanceof AccessDeniedException && (user != null || group != null)) {
            return exe + (user != null ? " as user " + user : "") + (group != null ? " with group " + group : "");
        }
        return exe;
    }

    // The redirect that cannot be opened, as far as the server can tell; all of them otherwise.
    private String redirectSubject() {
        String[] names = {"standard input", "standard output", "standard error"};
        String[] files = {stdin, stdout, stderr};
        StringBuilder all = new StringBuilder();
        String suspect = null;
        int count = 0;
        for (int i = 0; i < 3; i++) {
            if (files[i] == null) {
                continue;
            }
            String file = files[i].startsWith("!") ? files[i].substring(1) : files[i];
            Path path = directory == null ? Path.of(file) : Path.of(directory).resolve(file);
            String one = names[i] + " file " + path;
            all.append(count++ == 0 ? "" : ", ").append(one);
            Path parent = path.toAbsolutePath().getParent();
            boolean missing = i == 0 ? !Files.isReadable(path) : parent != null && !Files.isDirectory(parent);
            if (suspect == null && missing) {
                suspect = one;
            }
        }
        if (count == 1) {
            return all.toString();
        }
        return suspect != null ? suspect : "redirect files " + all;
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
        if (!isWellFormed(value)) {
            throw new IllegalArgumentException(what + " contains an unpaired surrogate");
        }
        return value;
    }

    /**
     * True when every surrogate in {@code value} is half of a pair: only such a string has a
     * UTF-8 form, which is what the system is given.
     */
    static boolean isWellFormed(String value) {
        for (int i = 0; i < value.length(); i++) {
            char c = value.charAt(i);
            if (Character.isHighSurrogate(c) && i + 1 < value.length()
                    && Character.isLowSurrogate(value.charAt(i + 1))) {
                i++;
            } else if (Character.isSurrogate(c)) {
                return false;
            }
        }
        return true;
    }
}
