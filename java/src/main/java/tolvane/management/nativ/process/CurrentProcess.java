package tolvane.management.nativ.process;

import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import tolvane.management.nativ.process.exception.NativeProcessException;
import tolvane.management.nativ.process.linuxutil.ThreadUtil;

/**
 * The process this code runs in: its user, group and home directory (from the system's user
 * and group databases, for the real ids), changing its user or group, its environment as the
 * C library holds it, and the threading model of the system's thread library.
 */
public final class CurrentProcess {
    private CurrentProcess() {}

    /**
     * The process id.
     *
     * @return the id of the process this code runs in
     */
    public static long pid() {
        return ProcessHandle.current().pid();
    }

    /**
     * The name of the real user.
     *
     * @return the user's name
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static String user() throws NativeProcessException {
        return UnixProcessGlue.getCurrentProcessUser();
    }

    /**
     * The name of the real group.
     *
     * @return the group's name
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static String group() throws NativeProcessException {
        return UnixProcessGlue.getCurrentProcessGroup();
    }

    /**
     * The real user's home directory ("/" when the user database names none).
     *
     * @return the home directory
     * @throws NativeProcessException when the native call fails; the subclass tells why
     */
    public static Path homeDirectory() throws NativeProcessException {
        return Path.of(UnixProcessGlue.getCurrentProcessUserOSHomeDir());
    }

    /**
     * Makes the whole process (every thread) run as {@code user}. A privileged process cannot
     * come back; it gives up root's supplementary groups and takes the user's own. Change the
     * group first: afterwards the process is no longer allowed to.
     *
     * @param user the name of the user to become
     * @throws NativeProcessException when the user is unknown or the change is refused
     */
    public static void setUser(String user) throws NativeProcessException {
        UnixProcessGlue.setCurrentProcessUser(requireName("user", user));
    }

    /**
     * Makes the whole process run with {@code group}.
     *
     * @param group the name of the group to take
     * @throws NativeProcessException when the group is unknown or the change is refused
     */
    public static void setGroup(String group) throws NativeProcessException {
        UnixProcessGlue.setCurrentProcessGroup(requireName("group", group));
    }

    /**
     * The value of one variable of the C library's environment (which, unlike
     * {@link System#getenv(String)}, sees changes native code made). As
     * {@code System.getenv}: null for a variable that is not set, "" for one set to the empty
     * text.
     *
     * @param name the variable's name
     * @return its value, or null when it is not set
     * @throws NullPointerException when {@code name} is null
     * @throws IllegalArgumentException when {@code name} is empty, holds a NUL character or an
     *     unpaired surrogate
     */
    public static String getenv(String name) {
        String value = EnvUtilGlue.native_getenv(requireName("variable name", name));
        if (!value.isEmpty()) {
            return value;
        }
        // The natives answer "" for unset and empty alike: the entries tell the two apart.
        String entry = name + "=";
        for (String e : environment()) {
            if (e.startsWith(entry)) {
                return e.substring(entry.length());
            }
        }
        return null;
    }

    /**
     * Every {@code NAME=value} entry of the C library's environment, in its order.
     *
     * @return the entries; empty when the environment is
     */
    public static List<String> environment() {
        String[] entries = EnvUtilGlue.native_getentireenv();
        return entries == null ? List.of() : List.copyOf(Arrays.asList(entries));
    }

    /**
     * Whether the system's thread library gives all threads one process id.
     *
     * @return true under NPTL, false under LinuxThreads
     */
    public static boolean isPosixThreading() {
        return ThreadUtil.isPOSIXThreading();
    }

    private static String requireName(String what, String name) {
        Objects.requireNonNull(name, what);
        if (name.isEmpty() || name.indexOf('\0') >= 0 || !ProcessRequest.isWellFormed(name)) {
            throw new IllegalArgumentException("invalid " + what + ": \"" + name + "\"");
        }
        return name;
    }
}
