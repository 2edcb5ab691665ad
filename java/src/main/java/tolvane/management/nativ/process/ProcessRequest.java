package tolvane.management.nativ.process;

import java.io.FileDescriptor;
import java.io.IOException;
import java.nio.channels.Channel;
import java.nio.charset.Charset;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.TreeMap;
import java.util.function.Consumer;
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
import tolvane.management.nativ.process.exception.ProcessTimeoutException;
import tolvane.management.nativ.process.exception.StartFailedException;

/**
 * Everything a start can set, as a builder: executable, arguments, {@code argv[0]}, environment
 * variables set or removed or a whole environment, working directory, priority, file-creation
 * mask, user, group, process group or a new session, standard streams (files, pipes, the
 * server's own, discarded, descriptors of the server) and further descriptors at numbers of the
 * caller's choice, attached or detached, the start time-out. Every attribute combines with every
 * other, a change of user and group and the start time-out included; only pipes need an attached
 * child.
 *
 * <p>One call runs a command to its end: {@link #run(Duration)} starts it, collects both
 * outputs, waits, and kills it when the time runs out.
 *
 * <pre>{@code
 * ProcessOutput out = ProcessRequest.of("/usr/bin/env").environment("GREETING", "hello")
 *         .run(Duration.ofSeconds(10)).checkSuccess();
 * System.out.print(out.standardOutput(StandardCharsets.UTF_8));
 * }</pre>
 *
 * <p>A request is mutable and not safe for use by several threads at once; it is not changed by
 * a start and may be started again, as often as wanted, each start with what it holds then. For
 * each standard stream the last call that sets it wins, whatever its kind (file, pipe, inherit,
 * discard, descriptor, {@link #redirectErrorToOutput()}). {@link #toString()} describes it as
 * the start's log record does (names of environment variables, never their values).
 *
 * <p>Errors of the caller are found as early as they can be, always as unchecked exceptions: a
 * value that is wrong by itself by its setter ({@link IllegalArgumentException}; a text must be
 * one the system can be given exactly, so it may not hold a NUL character or an unpaired
 * surrogate); a combination that cannot be started (pipes of a detached start, a new session
 * that would join a process group, more than {@link #MAX_DESCRIPTORS} descriptors) by
 * {@link #start()} and {@link #run(Duration)}, before anything is started
 * ({@link IllegalStateException}). What only the system can tell (a missing executable, an
 * unknown user) arrives from {@link #start()} as a
 * {@link tolvane.management.nativ.process.exception.StartFailedException}, an
 * {@link java.io.IOException} whose subclass says what failed.
 *
 * <p>Pipes: a stream set to {@link Redirect#PIPE} is one end of a pipe whose other end the
 * started {@link NativeProcess} holds, as a stream ({@link NativeProcess#standardOutput()}) or a
 * selectable channel ({@link NativeProcess#standardOutputChannel()}). A pipe holds 64 KB on
 * Linux: a child that writes more to a pipe nobody reads stops until somebody does, so read its
 * output (or close the pipe) before or while waiting for its end, or let
 * {@link NativeProcess#communicate(byte[])} or {@link NativeProcess#readAllOutput(Duration)} do
 * both.
 *
 * <pre>{@code
 * try (NativeProcess p = ProcessRequest.of("/usr/bin/sort")
 *         .standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE).redirectErrorToOutput()
 *         .user("nobody").start()) {
 *     ProcessOutput out = p.communicate("b\na\n".getBytes(StandardCharsets.UTF_8));
 *     System.out.print(out.standardOutput(StandardCharsets.UTF_8));
 * }
 * }</pre>
 */
public final class ProcessRequest {
    /**
     * Where a standard stream of the child goes, as a value: a file to read ({@link #from}),
     * to write ({@link #to}, cut to length 0 first) or to append to ({@link #appendTo}), a pipe
     * to the server ({@link #PIPE}), the server's own stream ({@link #INHERIT}) or nothing
     * ({@link #DISCARD}: {@code /dev/null}). Given to {@link ProcessRequest#standardInput},
     * {@link ProcessRequest#standardOutput} and {@link ProcessRequest#standardError}; a file to
     * read is for standard input only, a file to write for the outputs only.
     */
    public static final class Redirect {
        /** The kinds of redirect. */
        public enum Type {
            /** A pipe between the child and the server. */
            PIPE,
            /** The server's own stream. */
            INHERIT,
            /** Nothing: {@code /dev/null}, read as empty, written away. */
            DISCARD,
            /** Standard input read from a file. */
            READ,
            /** An output written to a file, which is cut to length 0 first (created when missing). */
            WRITE,
            /** An output appended to a file (created when missing). */
            APPEND
        }

        /**
         * A pipe: the started process's {@link NativeProcess#standardInput()},
         * {@link NativeProcess#standardOutput()} or {@link NativeProcess#standardError()} (or
         * their channels) is the server's end.
         */
        public static final Redirect PIPE = new Redirect(Type.PIPE, null);
        /** The server's own stream, as the JDK's {@code ProcessBuilder.Redirect.INHERIT}. */
        public static final Redirect INHERIT = new Redirect(Type.INHERIT, null);
        /** {@code /dev/null}: no input, output thrown away. */
        public static final Redirect DISCARD = new Redirect(Type.DISCARD, null);

        private final Type type;
        private final Path file;
        private final String name;

        private Redirect(Type type, Path file) {
            this.type = type;
            this.file = file;
            this.name = file == null ? null : redirectName(file);
        }

        /**
         * Standard input read from {@code file}.
         *
         * @param file the file, relative to the request's {@link ProcessRequest#directory(Path)}
         *     when set
         * @return the redirect
         * @throws NullPointerException when {@code file} is null
         * @throws IllegalArgumentException when the path's text is empty, begins with {@code !},
         *     holds a NUL character or an unpaired surrogate
         */
        public static Redirect from(Path file) {
            return new Redirect(Type.READ, Objects.requireNonNull(file, "file"));
        }

        /**
         * An output written to {@code file}: created when missing, cut to length 0 when it exists.
         *
         * @param file the file, relative to the request's directory when set
         * @return the redirect
         * @throws NullPointerException when {@code file} is null
         * @throws IllegalArgumentException when the path's text is empty, begins with {@code !},
         *     holds a NUL character or an unpaired surrogate
         */
        public static Redirect to(Path file) {
            return new Redirect(Type.WRITE, Objects.requireNonNull(file, "file"));
        }

        /**
         * An output appended to {@code file}, created when missing: every write goes to its end.
         *
         * @param file the file, relative to the request's directory when set
         * @return the redirect
         * @throws NullPointerException when {@code file} is null
         * @throws IllegalArgumentException when the path's text is empty, begins with {@code !},
         *     holds a NUL character or an unpaired surrogate
         */
        public static Redirect appendTo(Path file) {
            return new Redirect(Type.APPEND, Objects.requireNonNull(file, "file"));
        }

        /**
         * The kind of redirect.
         *
         * @return its type
         */
        public Type type() {
            return type;
        }

        /**
         * The file of a {@link Type#READ}, {@link Type#WRITE} or {@link Type#APPEND} redirect.
         *
         * @return the file, or null for the other kinds
         */
        public Path file() {
            return file;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Redirect r && r.type == type && Objects.equals(r.file, file);
        }

        @Override
        public int hashCode() {
            return Objects.hash(type, file);
        }

        @Override
        public String toString() {
            return file == null ? type.name() : type.name() + " " + file;
        }
    }

    /** The most descriptors one start places: pipes, merged error and {@link #descriptor} together. */
    public static final int MAX_DESCRIPTORS = 64;

    /** Priority that keeps the child at the server's own nice value (the default). */
    public static final int INHERIT_PRIORITY = -1;

    /**
     * How many bytes of each output {@link #run(Duration)} and
     * {@link NativeProcess#readAllOutput(Duration)} keep unless {@link #outputLimit(long)} says
     * otherwise: 16 MiB.
     */
    public static final long DEFAULT_OUTPUT_LIMIT = 16L << 20;

    private final String executable;
    private final List<String> arguments = new ArrayList<>();
    /** Variables set (a value) or removed (null) in the inherited or replaced environment, in order. */
    private final Map<String, String> environment = new LinkedHashMap<>();
    private String directory;
    private int priority = INHERIT_PRIORITY;
    private int umask = -1;
    private String user;
    private String group;
    private int processGroup = -1;
    private String stdin;
    private String stdout;
    private String stderr;
    private boolean inheritInput;
    private boolean detached;
    private final boolean[] pipe = new boolean[3];
    /** Which streams a call set (anything but the default), for the pipes of {@link #run(Duration)}. */
    private final boolean[] chosen = new boolean[3];
    private final Consumer<?>[] lines = new Consumer<?>[3];
    private final Charset[] lineCharsets = new Charset[3];
    private boolean errorToOutput;
    private final TreeMap<Integer, Object> descriptors = new TreeMap<>();
    private boolean newSession;
    private Map<String, String> replacedEnvironment;
    private String argv0;
    private long startTimeoutMillis;
    private long outputLimit = DEFAULT_OUTPUT_LIMIT;
    private final StartBounds bounds = new StartBounds();
    // --- Control groups: an existing one to start in, or one of the child's own ---
    private String cgroupDirectory;
    private Path ownCgroupParent;
    private CgroupLimits ownCgroupLimits;

    private ProcessRequest(String executable) {
        this.executable = requireText("executable", executable);
    }

    /**
     * A request to run {@code executable}: a path, or a bare name looked up along {@code PATH}
     * (the child's {@code PATH}, after the environment settings of this request).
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
        return of(List.of(command));
    }

    /**
     * A request for the first element of {@code command} with the rest as its arguments, as the
     * JDK's {@code new ProcessBuilder(List)}.
     *
     * @param command the executable, as for {@link #of(String)}, followed by its arguments
     * @return a new request for that command, with nothing else set
     * @throws NullPointerException when the list or one of its elements is null
     * @throws IllegalArgumentException when {@code command} is empty, or one of its texts is
     *     not one the system can be given
     */
    public static ProcessRequest of(List<String> command) {
        if (command.isEmpty()) {
            throw new IllegalArgumentException("empty command");
        }
        ProcessRequest r = new ProcessRequest(command.get(0));
        r.arguments(command.subList(1, command.size()));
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
        return arguments(Arrays.asList(args));
    }

    /**
     * Adds the arguments of a list after the executable's name, after those added before.
     *
     * @param args the arguments, in order; an empty one is passed as it is
     * @return this request
     * @throws NullPointerException when the list or an argument is null
     * @throws IllegalArgumentException when an argument holds a NUL character or an unpaired
     *     surrogate; then none of the list is added
     */
    public ProcessRequest arguments(List<String> args) {
        List<String> checked = new ArrayList<>(args.size());
        for (String a : args) {
            checked.add(requireNoNul("argument", Objects.requireNonNull(a, "argument")));
        }
        arguments.addAll(checked);
        return this;
    }

    /**
     * Sets one environment variable of the child, over the inherited (or replaced) environment,
     * as {@code ProcessBuilder.environment().put(name, value)} does. A later call for the same
     * name wins, {@link #removeEnvironment(String)} included.
     *
     * @param name the variable's name
     * @param value its value; may be empty
     * @return this request
     * @throws NullPointerException when {@code name} or {@code value} is null
     * @throws IllegalArgumentException when {@code name} is empty or holds {@code =}, or a text
     *     holds a NUL character or an unpaired surrogate
     */
    public ProcessRequest environment(String name, String value) {
        String n = requireVariableName(name);
        String v = requireNoNul("environment value", Objects.requireNonNull(value, "value of " + name));
        environment.remove(n);
        environment.put(n, v);
        return this;
    }

    /**
     * Sets every variable of the map, as {@link #environment(String, String)} does for each (in
     * the map's order); the other variables stay as they are.
     *
     * @param variables the names and values; copied
     * @return this request
     * @throws NullPointerException when the map, a name or a value is null
     * @throws IllegalArgumentException when a name is empty or holds {@code =}, or a name or value
     *     holds a NUL character or an unpaired surrogate; then none of the map is set
     */
    public ProcessRequest environment(Map<String, String> variables) {
        Map<String, String> copy = checkedVariables(variables);
        copy.forEach(this::environment);
        return this;
    }

    /**
     * Removes one variable from the child's environment (inherited or replaced), as
     * {@code ProcessBuilder.environment().remove(name)} does; a variable that is not there is
     * no error. A later {@link #environment(String, String)} for the name sets it again.
     *
     * @param name the variable's name
     * @return this request
     * @throws NullPointerException when {@code name} is null
     * @throws IllegalArgumentException when {@code name} is empty or holds {@code =}, a NUL
     *     character or an unpaired surrogate
     */
    public ProcessRequest removeEnvironment(String name) {
        String n = requireVariableName(name);
        environment.remove(n);
        environment.put(n, null);
        return this;
    }

    /**
     * Replaces the whole environment: the child gets exactly these variables, in the map's
     * order, and nothing of the server's; settings made before are dropped, those made after
     * ({@link #environment(String, String)}, {@link #removeEnvironment(String)}) apply to it. An
     * empty map gives an empty environment. A bare executable name is then looked up along
     * this environment's {@code PATH} (or {@code /bin:/usr/bin} without one).
     *
     * @param variables the names and values; copied
     * @return this request
     * @throws NullPointerException when the map, a name or a value is null
     * @throws IllegalArgumentException when a name is empty or holds {@code =}, or a name or value
     *     holds a NUL character or an unpaired surrogate
     */
    public ProcessRequest replaceEnvironment(Map<String, String> variables) {
        this.replacedEnvironment = checkedVariables(variables);
        environment.clear();
        return this;
    }

    private static Map<String, String> checkedVariables(Map<String, String> variables) {
        Map<String, String> copy = new LinkedHashMap<>();
        for (Map.Entry<String, String> v : variables.entrySet()) {
            String name = requireVariableName(v.getKey());
            copy.put(name, requireNoNul("environment value", Objects.requireNonNull(v.getValue(), "value of " + name)));
        }
        return copy;
    }

    private static String requireVariableName(String name) {
        requireText("environment name", name);
        if (name.indexOf('=') >= 0) {
            throw new IllegalArgumentException("environment name holds '=': " + name);
        }
        return name;
    }

    /**
     * The program's {@code argv[0]}, the name it sees itself run under (and {@code ps} shows), in
     * place of the executable as given; the executable is still what is run.
     *
     * @param name the name; may be empty
     * @return this request
     * @throws NullPointerException when {@code name} is null
     * @throws IllegalArgumentException when {@code name} holds a NUL character or an unpaired
     *     surrogate
     */
    public ProcessRequest argv0(String name) {
        this.argv0 = requireNoNul("argv0", Objects.requireNonNull(name, "argv0"));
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
     * and the child then keeps the server's). Default, and {@link #INHERIT_PRIORITY}: the
     * server's own nice value.
     *
     * @param priority the priority, 0 to 39, or {@link #INHERIT_PRIORITY}
     * @return this request
     * @throws IllegalArgumentException when {@code priority} is outside 0 to 39 and not
     *     {@link #INHERIT_PRIORITY}
     */
    public ProcessRequest priority(int priority) {
        if ((priority < 0 || priority > 39) && priority != INHERIT_PRIORITY) {
            throw new IllegalArgumentException("priority must be 0 to 39 or INHERIT_PRIORITY: " + priority);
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
     * Makes the child the leader of a new session ({@code setsid}): it has no controlling
     * terminal, and leads a new process group of its own as with {@link #newProcessGroup()}
     * (which it implies), so that a signal to the server's terminal or group does not reach it.
     * It cannot join an existing group at the same time.
     *
     * @return this request
     */
    public ProcessRequest newSession() {
        this.newSession = true;
        return this;
    }

    /**
     * Where the child's standard input comes from. Default: {@link Redirect#DISCARD}, so the child
     * never reads the server's own standard input unless {@link Redirect#INHERIT} (or
     * {@link #inheritStandardStreams()}) asks so. {@link Redirect#PIPE}: the started process's
     * {@link NativeProcess#standardInput()} (or {@link NativeProcess#standardInputChannel()})
     * writes to it, and closing that end is the end of the child's input. Replaces whatever was
     * set for standard input before.
     *
     * @param redirect {@link Redirect#from(Path)}, {@link Redirect#PIPE}, {@link Redirect#INHERIT}
     *     or {@link Redirect#DISCARD}
     * @return this request
     * @throws NullPointerException when {@code redirect} is null
     * @throws IllegalArgumentException for a file to write ({@link Redirect#to(Path)},
     *     {@link Redirect#appendTo(Path)})
     */
    public ProcessRequest standardInput(Redirect redirect) {
        return redirect(0, redirect);
    }

    /**
     * Where the child's standard output goes. Default: {@link Redirect#INHERIT}, the server's own
     * (for {@link #run(Duration)}: a pipe it reads). {@link Redirect#PIPE}: read it from
     * {@link NativeProcess#standardOutput()} or {@link NativeProcess#standardOutputChannel()},
     * and read it to its end (the child stops when the pipe is full; see the class description).
     * Replaces whatever was set for standard output before.
     *
     * @param redirect {@link Redirect#to(Path)}, {@link Redirect#appendTo(Path)},
     *     {@link Redirect#PIPE}, {@link Redirect#INHERIT} or {@link Redirect#DISCARD}
     * @return this request
     * @throws NullPointerException when {@code redirect} is null
     * @throws IllegalArgumentException for a file to read ({@link Redirect#from(Path)})
     */
    public ProcessRequest standardOutput(Redirect redirect) {
        return redirect(1, redirect);
    }

    /**
     * Where the child's standard error goes, as {@link #standardOutput(Redirect)} for standard
     * error ({@link NativeProcess#standardError()} for a pipe). Replaces whatever was set for
     * standard error before, {@link #redirectErrorToOutput()} included.
     *
     * @param redirect {@link Redirect#to(Path)}, {@link Redirect#appendTo(Path)},
     *     {@link Redirect#PIPE}, {@link Redirect#INHERIT} or {@link Redirect#DISCARD}
     * @return this request
     * @throws NullPointerException when {@code redirect} is null
     * @throws IllegalArgumentException for a file to read ({@link Redirect#from(Path)})
     */
    public ProcessRequest standardError(Redirect redirect) {
        return redirect(2, redirect);
    }

    /**
     * Standard output into a pipe whose lines the library hands to {@code lines} while it reads
     * the pipe itself: in {@link #run(Duration)}, {@link NativeProcess#readAllOutput(Duration)}
     * and {@link NativeProcess#communicate(byte[])}, on the thread that called them. Each line
     * comes without its line end ({@code \n} or {@code \r\n}); a last line without one comes
     * at the end of the output; a line longer than 1 MiB comes in pieces. The bytes are then
     * not kept in the {@link ProcessOutput}. Replaces whatever was set for standard output.
     *
     * <pre>{@code
     * ProcessRequest.of("make", "all").onOutputLine(log::info, StandardCharsets.UTF_8)
     *         .run(Duration.ofMinutes(10)).checkSuccess();
     * }</pre>
     *
     * @param lines what gets each line; an exception it throws ends the reading (and a run
     *     kills the process)
     * @param charset how the lines are decoded (malformed bytes become U+FFFD)
     * @return this request
     * @throws NullPointerException when {@code lines} or {@code charset} is null
     */
    public ProcessRequest onOutputLine(Consumer<String> lines, Charset charset) {
        return lines(1, lines, charset);
    }

    /**
     * {@link #onOutputLine(Consumer, Charset)} for standard error. Replaces whatever was set
     * for standard error.
     *
     * @param lines what gets each line
     * @param charset how the lines are decoded
     * @return this request
     * @throws NullPointerException when {@code lines} or {@code charset} is null
     */
    public ProcessRequest onErrorLine(Consumer<String> lines, Charset charset) {
        return lines(2, lines, charset);
    }

    private ProcessRequest lines(int stream, Consumer<String> consumer, Charset charset) {
        Objects.requireNonNull(consumer, "lines");
        Objects.requireNonNull(charset, "charset");
        redirect(stream, Redirect.PIPE);
        lines[stream] = consumer;
        lineCharsets[stream] = charset;
        return this;
    }

    private ProcessRequest redirect(int stream, Redirect redirect) {
        Objects.requireNonNull(redirect, "redirect");
        Redirect.Type t = redirect.type();
        if (stream == 0 ? t == Redirect.Type.WRITE || t == Redirect.Type.APPEND : t == Redirect.Type.READ) {
            throw new IllegalArgumentException(STREAM_NAMES[stream] + " cannot be " + redirect
                    + (stream == 0 ? ": a file to write is for an output" : ": a file to read is for standard input"));
        }
        clearStream(stream);
        chosen[stream] = true;
        String file = switch (t) {
            case READ, APPEND -> redirect.name;
            case WRITE -> "!" + redirect.name;  // the truncate marker of the native layer
            case DISCARD -> stream == 0 ? null : "/dev/null";
            case PIPE, INHERIT -> null;
        };
        if (t == Redirect.Type.PIPE) {
            pipe[stream] = true;
        } else if (t == Redirect.Type.INHERIT && stream == 0) {
            inheritInput = true;
        }
        if (stream == 0) {
            stdin = file;
        } else if (stream == 1) {
            stdout = file;
        } else {
            stderr = file;
        }
        return this;
    }

    private static final String[] STREAM_NAMES = {"standard input", "standard output", "standard error"};

    /**
     * Standard error goes wherever standard output goes (its file, pipe or descriptor, or the
     * server's standard output), as {@code 2>&1} does; it replaces any setting of standard error.
     *
     * @return this request
     */
    public ProcessRequest redirectErrorToOutput() {
        clearStream(2);
        chosen[2] = true;
        this.errorToOutput = true;
        return this;
    }

    /**
     * Hands the child an open descriptor of the server at number {@code childFd}: 0 to 2 make it
     * that standard stream (in place of a file or pipe), any higher number is an extra descriptor
     * (like Go's {@code ExtraFiles} or {@code pass_fds}, but at the number asked for). The child
     * has it without close-on-exec; every other descriptor of the server stays closed for it.
     * Numbers may be swapped ({@code descriptor(1, FileDescriptor.err)} with
     * {@code descriptor(2, FileDescriptor.out)}). The descriptor is read at {@link #start()} and
     * stays the caller's: it is neither closed nor changed in the server.
     *
     * @param childFd the child's number for it, 0 or more (a number at or above the child's
     *     open-files limit fails the start with
     *     {@link InvalidFileException})
     * @param fd an open descriptor of the server
     * @return this request
     * @throws NullPointerException when {@code fd} is null
     * @throws IllegalArgumentException when {@code childFd} is negative or {@code fd} is not open
     */
    public ProcessRequest descriptor(int childFd, FileDescriptor fd) {
        return placed(childFd, Objects.requireNonNull(fd, "fd"));
    }

    /**
     * {@link #descriptor(int, FileDescriptor)} for a channel of the JDK: a file channel, a socket,
     * server-socket or datagram channel (TCP or Unix-domain), a pipe's end.
     *
     * @param childFd the child's number for it, 0 or more
     * @param channel an open channel of the JDK's own
     * @return this request
     * @throws NullPointerException when {@code channel} is null
     * @throws IllegalArgumentException when {@code childFd} is negative, or the channel is closed
     *     or has no descriptor of its own
     */
    public ProcessRequest descriptor(int childFd, Channel channel) {
        return placed(childFd, Objects.requireNonNull(channel, "channel"));
    }

    private ProcessRequest placed(int childFd, Object descriptor) {
        if (childFd < 0) {
            throw new IllegalArgumentException("negative descriptor number: " + childFd);
        }
        descriptorNumber(childFd, descriptor);
        if (childFd <= 2) {
            clearStream(childFd);
            chosen[childFd] = true;
        }
        descriptors.put(childFd, descriptor);
        return this;
    }

    private void clearStream(int stream) {
        if (stream == 0) {
            stdin = null;
        } else if (stream == 1) {
            stdout = null;
        } else {
            stderr = null;
            errorToOutput = false;
        }
        pipe[stream] = false;
        lines[stream] = null;
        lineCharsets[stream] = null;
        if (stream == 0) {
            inheritInput = false;
        }
        descriptors.remove(stream);
    }

    private static int descriptorNumber(int childFd, Object descriptor) {
        // A closed channel still answers the number it had, which another file may hold by now.
        int fd = descriptor instanceof Channel c && !c.isOpen() ? -1 : StartGlue.descriptorOf(descriptor);
        if (fd < 0) {
            throw new IllegalArgumentException("descriptor " + childFd + ": not open (" + descriptor + ")");
        }
        return fd;
    }

    /**
     * The child gets all three standard streams of the server: {@link Redirect#INHERIT} for each,
     * which replaces what was set for them before (and is replaced by what is set after).
     *
     * @return this request
     */
    public ProcessRequest inheritStandardStreams() {
        for (int i = 0; i < 3; i++) {
            redirect(i, Redirect.INHERIT);
        }
        return this;
    }

    // --- Control groups ---

    /**
     * Starts the child inside the existing control group {@code dir} (a directory of a v2 or v1
     * hierarchy). On cgroup v2 the child is made inside it (clone3 with CLONE_INTO_CGROUP, Linux
     * 5.7+), so it is never seen outside; on a v1 hierarchy, or where clone3 cannot be used, the
     * child writes its id into {@code cgroup.procs} before anything else, before its program
     * runs. A directory that does not exist, is no control group or refuses the child fails the
     * start (a {@link ProcessOpException}, {@link AccessDeniedException} or
     * {@link tolvane.management.nativ.process.exception.OutOfMemoryException} naming the path and
     * the errno) and leaves no child. Replaces {@link #ownCgroup}.
     *
     * @param dir the control-group directory
     * @return this request
     */
    public ProcessRequest cgroup(Path dir) {
        this.cgroupDirectory = requireText("control group", Objects.requireNonNull(dir, "dir").toString());
        this.ownCgroupParent = null;
        this.ownCgroupLimits = null;
        return this;
    }

    /**
     * Starts the child in a new control group of its own under {@code parent}, a directory the
     * server was delegated (see the README: it must own it, with the controllers of the limits
     * in {@code cgroup.subtree_control} on cgroup v2), named after the start
     * ({@code tolvane-<server pid>-<n>}), with {@code limits} for the whole tree. The group is
     * made in each hierarchy it needs: the v2 one where there is one (membership, kill, CPU
     * time), and each v1 hierarchy whose controller lives there (memory, pids, cpu, the freezer
     * where v2 cannot kill a group), at the same place relative to the server's own group. The
     * library removes the group once the child and everything in it have ended, also when the
     * {@code NativeProcess} was closed or dropped; a start that fails leaves no group. The
     * child's {@link ExitStatus#cgroupUsage()} tells what the tree used, and
     * {@link NativeProcess#stop(java.time.Duration, Scope)} with {@link Scope#TREE} stops all of
     * it. Replaces {@link #cgroup}.
     *
     * @param parent the delegated parent directory
     * @param limits the limits of the group, {@link CgroupLimits#NONE} for none
     * @return this request
     */
    public ProcessRequest ownCgroup(Path parent, CgroupLimits limits) {
        this.ownCgroupParent = Objects.requireNonNull(parent, "parent");
        this.ownCgroupLimits = Objects.requireNonNull(limits, "limits");
        this.cgroupDirectory = null;
        return this;
    }

    /**
     * Starts the process detached: it is not a child of the server (it is re-parented away at
     * once), so its exit code is never learned, but it can be watched and signalled. It can be
     * given descriptors, but no pipes: {@link #start()} refuses them.
     *
     * @return this request
     */
    public ProcessRequest detached() {
        this.detached = true;
        return this;
    }

    // --- Bounds of the child: limits, privileges, death with the server --------------------

    /**
     * A resource limit of the child ({@code prlimit}), set in the child before it changes its
     * user (raising a hard limit needs the server's privilege, which the child then still has).
     * The last value given for a limit counts. A value the system refuses (a hard limit above the
     * server's without {@code CAP_SYS_RESOURCE}) fails the start with
     * {@link tolvane.management.nativ.process.exception.AccessDeniedException} naming the limit
     * and the error; no program runs with only some of the limits.
     *
     * @param limit which limit
     * @param soft the value the kernel enforces, 0 or more, or {@link Limit#UNLIMITED}
     * @param hard the ceiling of the soft value, 0 or more, or {@link Limit#UNLIMITED}
     * @return this request
     * @throws NullPointerException when {@code limit} is null
     * @throws IllegalArgumentException when a value is negative (other than
     *     {@link Limit#UNLIMITED}) or the soft value is above the hard one
     */
    public ProcessRequest limit(Limit limit, long soft, long hard) {
        bounds.limit(java.util.Objects.requireNonNull(limit, "limit"), soft, hard);
        return this;
    }

    /**
     * The child is killed (SIGKILL) when the server ends, however it ends, a SIGKILL of the JVM
     * included ({@code PR_SET_PDEATHSIG}, set after the change of user, which clears it). Such
     * children are made by a thread of the library that lives as long as the library, so a child
     * started from a thread that ends later lives on; the child checks right after setting the
     * signal that its parent is still the server, and ends at once when the server has gone in
     * between. Refused with {@link #detached()} by {@link #start()}.
     *
     * @return this request
     */
    public ProcessRequest dieWithServer() {
        return dieWithServer(9);
    }

    /**
     * {@link #dieWithServer()} with another signal, for a program that cleans up on it.
     *
     * @param signal the signal the child gets when the server ends, 1 to 64
     * @return this request
     * @throws IllegalArgumentException when {@code signal} is outside 1 to 64
     */
    public ProcessRequest dieWithServer(int signal) {
        bounds.dieWithServer(signal);
        return this;
    }

    /**
     * The child and its descendants can never gain privileges by an exec
     * ({@code PR_SET_NO_NEW_PRIVS}): set-user-ID programs and file capabilities give them nothing.
     *
     * @return this request
     */
    public ProcessRequest noNewPrivileges() {
        bounds.noNewPrivileges();
        return this;
    }

    /**
     * The capabilities a child that changes its {@link #user(String)} keeps, as ambient ones: its
     * program runs with exactly these in its effective, permitted, inheritable and ambient sets,
     * and nothing else (a worker as {@code nobody} that binds port 80 with
     * {@link Capability#NET_BIND_SERVICE}). No capability drops them all. The server must hold
     * each itself: one it lacks fails the start with
     * {@link tolvane.management.nativ.process.exception.AccessDeniedException}.
     * {@link #start()} refuses them without a user.
     *
     * @param capabilities the capabilities to keep
     * @return this request
     * @throws NullPointerException when a capability is null
     */
    public ProcessRequest ambientCapabilities(Capability... capabilities) {
        bounds.ambient(capabilities);
        return this;
    }

    /**
     * The child's OOM score adjustment ({@code /proc/<pid>/oom_score_adj}): from -1000 (never
     * chosen by the kernel's out-of-memory killer) to 1000 (chosen first). Raising it is always
     * allowed; lowering it below the server's needs {@code CAP_SYS_RESOURCE}, and a refusal fails
     * the start with {@link tolvane.management.nativ.process.exception.AccessDeniedException}.
     *
     * @param score the adjustment, -1000 to 1000
     * @return this request
     * @throws IllegalArgumentException when {@code score} is outside -1000 to 1000
     */
    public ProcessRequest oomScoreAdjust(int score) {
        bounds.oomScoreAdjust(score);
        return this;
    }

    /**
     * How long the start may take, from its beginning until the child executes its program, for
     * the starts of this request; one that has not got there by then fails with
     * {@link tolvane.management.nativ.process.exception.CreateProcessTimeoutException} and the
     * child is killed. Default: the library's, from the environment variable
     * {@code __JNI_PROCESS_CREATE_TIMEOUT} (minutes), 120 seconds without it.
     *
     * @param timeout the start time-out, 1 ms or more (counted in whole milliseconds)
     * @return this request
     * @throws NullPointerException when {@code timeout} is null
     * @throws IllegalArgumentException when {@code timeout} is shorter than 1 ms
     */
    public ProcessRequest startTimeout(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        long millis;
        try {
            millis = timeout.toMillis();
        } catch (ArithmeticException tooLong) {
            millis = Long.MAX_VALUE / 2;
        }
        if (millis < 1) {
            throw new IllegalArgumentException("start time-out shorter than 1 ms: " + timeout);
        }
        this.startTimeoutMillis = Math.min(millis, Long.MAX_VALUE / 2_000_000);
        return this;
    }

    /**
     * How many bytes of each output {@link #run(Duration)} and the process's
     * {@link NativeProcess#readAllOutput(Duration)} keep: the first {@code bytes}; the rest is
     * read and dropped, so the child never stops on a full pipe, and
     * {@link ProcessOutput#truncated()} says so. Default: {@link #DEFAULT_OUTPUT_LIMIT}.
     *
     * @param bytes the most bytes kept of each output, 0 or more
     * @return this request
     * @throws IllegalArgumentException when {@code bytes} is negative
     */
    public ProcessRequest outputLimit(long bytes) {
        if (bytes < 0) {
            throw new IllegalArgumentException("negative output limit: " + bytes);
        }
        this.outputLimit = bytes;
        return this;
    }

    /**
     * Runs the command to its end, in one call: starts it, closes its standard input when that is
     * a pipe (by default it reads /dev/null), reads its standard output and error (each a pipe
     * unless this request sets it otherwise; at most {@link #outputLimit(long)} bytes of each are
     * kept), waits for its end and returns what it wrote with its exit status. When
     * {@code timeout} runs out first, the process is killed (SIGKILL) and collected, and
     * {@link ProcessTimeoutException} carries what it wrote until then; an interrupt kills it
     * too. The request is not changed.
     *
     * <pre>{@code
     * String kernel = ProcessRequest.of("uname", "-r").run(Duration.ofSeconds(10))
     *         .checkSuccess().standardOutput(StandardCharsets.UTF_8).strip();
     * }</pre>
     *
     * @param timeout the longest time for the start, the output and the end together
     * @return what standard output and error gave, and the exit status (check it with
     *     {@link ProcessOutput#checkSuccess()} or {@link ProcessOutput#requireExitCode(int...)})
     * @throws StartFailedException when the start fails, as {@link #start()} describes
     * @throws ProcessTimeoutException when the process had not ended within {@code timeout};
     *     it has been killed and collected
     * @throws NullPointerException when {@code timeout} is null
     * @throws IllegalArgumentException when {@code timeout} is negative
     * @throws IllegalStateException when the request cannot be started as it is set, as
     *     {@link #start()} describes (a detached request, for one: its output cannot be read)
     * @throws IOException when reading a pipe fails (the process is killed)
     * @throws InterruptedException when the calling thread is interrupted (the process is killed)
     */
    public ProcessOutput run(Duration timeout) throws IOException, InterruptedException, ProcessTimeoutException {
        long deadline = NativeProcess.deadlineOf(timeout);
        if (detached) {
            throw new IllegalStateException("executable " + executable
                    + ": a detached process cannot be run to its end (it is no child of the server); start() it");
        }
        boolean[] wanted = {pipe[0], pipe[1] || !chosen[1], pipe[2] || !chosen[2]};
        try (NativeProcess p = start(-1, -1, wanted)) {
            return p.readAllOutput(deadline, timeout);
        }
    }

    /**
     * Starts the process; returns once its program runs. A failure is the library's typed
     * exception with what failed named ahead of the library's text (the executable, directory,
     * user, group, redirect file, process group or priority), and the library's own exception as
     * its cause. One {@code FINE} record on the logger
     * {@code tolvane.management.nativ.process.NativeProcess} tells what was started, as
     * {@link #toString()} does with the defaults filled in (names of environment variables only,
     * never their values).
     *
     * @return the started process
     * @throws StartFailedException when the start fails; the subclass tells what failed, for
     *     example {@link tolvane.management.nativ.process.exception.InvalidExecutableException},
     *     {@link InvalidDirectoryException}, {@link InvalidUsernameException},
     *     {@link InvalidFileException},
     *     {@link tolvane.management.nativ.process.exception.CreateProcessTimeoutException}, or
     *     {@link ProcessOpException} when the server's own nice value could not be read for the
     *     default (the child never gets a looser value instead); every pipe the start made is
     *     closed again
     * @throws IllegalStateException when the request cannot be started as it is set: pipes (or
     *     line consumers) of a detached start, a new session of a start that joins a process
     *     group, or more than {@link #MAX_DESCRIPTORS} descriptors to place
     * @throws IllegalArgumentException when a descriptor given to {@code descriptor} has been
     *     closed since
     */
    public NativeProcess start() throws StartFailedException {
        return start(-1, -1);
    }

    /**
     * {@link #start()}, with the ends of the pipes that link the stages of a pipeline as standard
     * input and output where given (not -1; the caller closes them).
     */
    NativeProcess start(int linkIn, int linkOut) throws StartFailedException {
        return start(linkIn, linkOut, pipe);
    }

    /** {@link #start(int, int)} with pipes for the streams of {@code wanted}. */
    private NativeProcess start(int linkIn, int linkOut, boolean[] wanted) throws StartFailedException {
        boolean anyPipe = wanted[0] || wanted[1] || wanted[2] || linkIn >= 0 || linkOut >= 0;
        if (detached && anyPipe) {
            throw new IllegalStateException("executable " + executable
                    + ": a detached process cannot have pipes (it is no child of the server and nobody would read them);"
                    + " give it files or descriptors");
        }
        if (newSession && processGroup > 0) {
            throw new IllegalStateException("executable " + executable + ": a new session cannot join process group "
                    + processGroup);
        }
        String boundsConflict = bounds.conflict(detached, user);
        if (boundsConflict != null) {
            throw new IllegalStateException("executable " + executable + ": " + boundsConflict);
        }
        int childPriority = priority;
        long childUmask = umask;
        int childGroup = processGroup;
        if (priority == INHERIT_PRIORITY || umask < 0 || processGroup < 0) {
            long d = SupervisionGlue.readDefaults();
            if (d < 0) {
                throw new ProcessOpException("executable " + executable
                        + ": cannot read the server's nice value for the child's default: " + SupervisionGlue.describe((int) -d),
                        (int) -d, null);
            }
            childPriority = priority == INHERIT_PRIORITY ? (int) (d >>> 48) : priority;
            childUmask = umask < 0 ? (d >>> 32) & 0xffff : umask;
            childGroup = processGroup < 0 ? (int) d : processGroup;
        }
        boolean noFiles = stdin == null && stdout == null && stderr == null;
        boolean additions = anyPipe || errorToOutput || !descriptors.isEmpty() || newSession
                || replacedEnvironment != null || argv0 != null || startTimeoutMillis > 0 || (inheritInput && !noFiles)
                || bounds.any() || cgroupDirectory != null || ownCgroupParent != null;
        long[] boundsArray = bounds.any() ? bounds.toArray() : null;
        long ticksBefore = detached ? SupervisionGlue.bootTicks() : 0;
        ProcessPipes pipes;
        try {
            pipes = ProcessPipes.open(wanted);
        } catch (ProcessPipes.PipeException e) {
            throw e.asStartFailure("executable " + executable);
        }
        boolean started = false;
        OwnCgroup own = null;
        try {
            String[] cgroups = null;
            if (ownCgroupParent != null) {
                own = OwnCgroup.create(ownCgroupParent, ownCgroupLimits);
                cgroups = own.directories();
            } else if (cgroupDirectory != null) {
                cgroups = new String[] {cgroupDirectory};
            }
            long handle;
            if (!additions) {
                // With the array, standard input without a file is /dev/null; without it the child
                // would read the server's own standard input.
                String[] std = inheritInput ? null : new String[] {stdin, stdout, stderr};
                handle = UnixProcessGlue.create(executable, arguments.toArray(new String[0]),
                        environment.isEmpty() ? null : environmentEntries(), directory, childPriority,
                        std, childUmask, group, user, childGroup, null, std == null, detached);
            } else {
                int[] placement = placement(pipes, linkIn, linkOut, noFiles);
                // Without a file for any stream and standard input placed or inherited, nothing
                // is left for the file step to do (it would open /dev/null only to have it
                // replaced).
                String[] std = noFiles && (inheritInput || placement.length > 0 && placement[0] == 0) ? null
                        : new String[] {stdin, stdout, stderr};
                String[] env = replacedEnvironment != null ? replacedEnvironment()
                        : environment.isEmpty() ? null : environmentEntries();
                String[] args = arguments.toArray(new String[0]);
                int nice = childPriority;
                long mask = childUmask;
                int pgid = childGroup;
                long startTimeout = startTimeoutMillis;
                String[] joined = cgroups;
                Starter.Start call = () -> StartGlue.start(executable, args, env, directory, nice, std, mask, group,
                        user, pgid, std == null, detached, placement, newSession, replacedEnvironment != null, argv0,
                        boundsArray, joined, startTimeout);
                handle = bounds.diesWithServer() ? Starter.run(call) : call.run();
            }
            NativeProcess p = NativeProcess.started(handle, detached, ticksBefore, processGroup == 0 || newSession,
                    pipes, own);
            started = true;
            for (int i = 1; i < 3; i++) {
                if (lines[i] != null && pipes.has(i)) {
                    @SuppressWarnings("unchecked")
                    Consumer<String> c = (Consumer<String>) lines[i];
                    pipes.lineConsumer(i, c, lineCharsets[i]);
                }
            }
            p.command = commandLine();
            p.outputLimit = outputLimit;
            if (LOG.isLoggable(Level.FINE)) {
                LOG.fine("Started pid " + p.pid() + ": " + describe(childPriority, childUmask, childGroup));
            }
            return p;
        } catch (StartFailedException e) {
            if (boundsArray != null && boundsArray[0] >= 0) {
                throw Failures.naming(e, "executable " + executable + ": " + bounds.subject((int) boundsArray[0]));
            }
            throw Failures.naming(e, subject(e));
        } catch (NativeProcessException e) {
            // The natives throw only the classes of the status codes.
            throw new ProcessOpException("executable " + executable + ": " + e.getMessage(), e);
        } finally {
            pipes.closeChildEnds();
            if (!started) {
                pipes.closeAll();
                if (own != null) {
                    own.removeWhenEmpty();
                }
            }
        }
    }

    /** Pairs of the child's number and the server's descriptor (or the child's own, negated), by number. */
    private int[] placement(ProcessPipes pipes, int linkIn, int linkOut, boolean noFiles) {
        TreeMap<Integer, Integer> placed = new TreeMap<>();
        if (inheritInput && !noFiles) {
            placed.put(0, 0);  // the server's own standard input, after the files of the others
        }
        for (Map.Entry<Integer, Object> d : descriptors.entrySet()) {
            placed.put(d.getKey(), descriptorNumber(d.getKey(), d.getValue()));
        }
        for (int i = 0; i < 3; i++) {
            if (pipes.has(i)) {
                placed.put(i, pipes.childEnd(i));
            }
        }
        if (linkIn >= 0) {
            placed.put(0, linkIn);
        }
        if (linkOut >= 0) {
            placed.put(1, linkOut);
        }
        if (errorToOutput) {
            placed.put(2, -1 - 1);
        }
        if (placed.size() > MAX_DESCRIPTORS) {
            throw new IllegalStateException("executable " + executable + ": " + placed.size()
                    + " descriptors to place, at most " + MAX_DESCRIPTORS);
        }
        int[] pairs = new int[placed.size() * 2];
        int n = 0;
        for (Map.Entry<Integer, Integer> e : placed.entrySet()) {
            pairs[n++] = e.getKey();
            pairs[n++] = e.getValue();
        }
        return pairs;
    }

    /** The environment settings as the native layer applies them: NAME=value sets, a bare NAME removes. */
    private String[] environmentEntries() {
        List<String> entries = new ArrayList<>(environment.size());
        environment.forEach((k, v) -> entries.add(v == null ? k : k + "=" + v));
        return entries.toArray(new String[0]);
    }

    /** The replaced environment with the settings applied, as NAME=value texts. */
    private String[] replacedEnvironment() {
        Map<String, String> env = new LinkedHashMap<>(replacedEnvironment);
        environment.forEach((k, v) -> {
            if (v == null) {
                env.remove(k);
            } else {
                env.put(k, v);
            }
        });
        List<String> entries = new ArrayList<>(env.size());
        env.forEach((k, v) -> entries.add(k + "=" + v));
        return entries.toArray(new String[0]);
    }

    /** Whether a file, pipe or descriptor is set for the stream, for the pipeline's checks. */
    boolean setsStream(int stream) {
        String[] files = {stdin, stdout, stderr};
        return files[stream] != null || pipe[stream] || descriptors.containsKey(stream) || stream == 0 && inheritInput;
    }

    private static final Logger LOG = Logger.getLogger("tolvane.management.nativ.process.NativeProcess");
    private static final String[] STREAMS = {"stdin", "stdout", "stderr"};

    /** The executable and its arguments, for messages. */
    private String commandLine() {
        return arguments.isEmpty() ? executable : executable + " " + String.join(" ", arguments);
    }

    /**
     * What this request starts, as the start's log record tells it, with "(the server's)" for
     * what is taken from the server at the start: the executable and arguments, directory,
     * user, group, nice value, umask, process group, the names of the environment variables set
     * and removed (never their values), the streams, descriptors and the other settings.
     */
    @Override
    public String toString() {
        return "ProcessRequest[" + describe(priority, umask, processGroup) + "]";
    }

    /** What the start was, for the log: never the values of environment variables. */
    private String describe(int childPriority, long childUmask, int childGroup) {
        StringBuilder b = new StringBuilder(executable).append(' ').append(arguments);
        b.append(", directory ").append(directory == null ? "(the server's)" : directory);
        b.append(", user ").append(user == null ? "(the server's)" : user);
        b.append(", group ").append(group == null ? (user == null ? "(the server's)" : "(the user's)") : group);
        b.append(", nice ").append(childPriority < 0 ? "(the server's)" : Integer.toString(childPriority - 20));
        b.append(", umask ").append(childUmask < 0 ? "(the server's)" : "0" + Long.toOctalString(childUmask));
        b.append(", process group ").append(processGroup == 0 ? "new"
                : childGroup < 0 ? "(the server's)" : Integer.toString(childGroup));
        if (!environment.isEmpty()) {
            b.append(", environment");
            environment.forEach((k, v) -> b.append(v == null ? " -" + k : " " + k + "=…"));
        }
        if (inheritInput) {
            b.append(", stdin (the server's)");
        } else {
            b.append(", stdin ").append(stdin == null ? "/dev/null" : stdin);
        }
        b.append(", stdout ").append(stdout == null ? "(the server's)" : outputFile(stdout));
        b.append(", stderr ").append(stderr == null ? "(the server's)" : outputFile(stderr));
        for (int i = 0; i < 3; i++) {
            if (pipe[i]) {
                b.append(", ").append(STREAMS[i]).append(lines[i] != null ? " lines to a consumer" : " pipe");
            }
        }
        if (errorToOutput) {
            b.append(", stderr to stdout");
        }
        for (Integer fd : descriptors.keySet()) {
            b.append(", descriptor ").append(fd);
        }
        if (newSession) {
            b.append(", new session");
        }
        if (replacedEnvironment != null) {
            b.append(", environment replaced (").append(replacedEnvironment.size()).append(" variables)");
        }
        if (argv0 != null) {
            b.append(", argv0 ").append(argv0);
        }
        if (startTimeoutMillis > 0) {
            b.append(", start time-out ").append(Duration.ofMillis(startTimeoutMillis));
        }
        bounds.describe(b);
        if (detached) {
            b.append(", detached");
        }
        if (cgroupDirectory != null) {
            b.append(", control group ").append(cgroupDirectory);
        }
        if (ownCgroupParent != null) {
            b.append(", control group of its own under ").append(ownCgroupParent).append(" (").append(ownCgroupLimits)
                    .append(')');
        }
        return b.toString();
    }

    /** An output's file for the log, without the native layer's truncate marker. */
    private static String outputFile(String name) {
        return name.startsWith("!") ? name.substring(1) + " (truncated)" : name + " (appended)";
    }

    /** What a failed start names, by the kind of failure. */
    private String subject(StartFailedException e) {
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
            return newSession ? "new session" : "process group " + processGroup;
        }
        if (e instanceof InvalidPriorityException) {
            return "priority " + priority;
        }
        if (e instanceof InvalidFileException) {
            return placedSubject();
        }
        if (e instanceof AccessDeniedException && (user != null || group != null)) {
            return exe + (user != null ? " as user " + user : "") + (group != null ? " with group " + group : "");
        }
        return exe;
    }

    // A redirect file, or a descriptor the child could not place.
    private String placedSubject() {
        List<String> placed = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            if (pipe[i]) {
                placed.add(i + " (" + STREAMS[i] + " pipe)");
            }
        }
        for (Integer fd : descriptors.keySet()) {
            placed.add(Integer.toString(fd));
        }
        if (errorToOutput) {
            placed.add("2 (stderr to stdout)");
        }
        if (stdin == null && stdout == null && stderr == null) {
            return "descriptors " + String.join(", ", placed);
        }
        return placed.isEmpty() ? redirectSubject() : redirectSubject() + " or descriptors " + String.join(", ", placed);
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
