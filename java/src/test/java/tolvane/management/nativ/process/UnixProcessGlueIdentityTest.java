package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.management.nativ.process.exception.ProcessOpException;
import tolvane.testing.ChildJvm;
import tolvane.testing.IsolatedJvm;
import tolvane.testing.Privilege;
import tolvane.testing.RecordingHandler;

/**
 * The identity natives of UnixProcessGlue as Java sees them. Only the getters and
 * the null-argument checks run in this JVM; everything that changes the process's
 * ids, its limits or its view of /etc runs in a child JVM (IdentityChildMain),
 * which reports each step as one line.
 */
class UnixProcessGlueIdentityTest {
    private static final String LOGGER = "tolvane.management.nativ.process";
    private static final String CHILD = "tolvane.testing.IdentityChildMain";
    private static final String EPERM = " 001: Operation not permitted";
    private static final String EMFILE = " 024: Too many open files";
    private static final String ERANGE = " 034: Numerical result out of range";
    private static final String EISDIR = " 021: Is a directory";
    private static final String ROOT_IDS = "status Uid:0,0,0,0 Gid:0,0,0,0";

    @TempDir
    Path work;

    // --- in this JVM ---------------------------------------------------------

    @Test
    void gettersReportTheRealUserGroupAndHome() throws Exception {
        String uid = statusField("Uid").split(",")[0];
        String gid = statusField("Gid").split(",")[0];
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            String user = UnixProcessGlue.getCurrentProcessUser();
            String group = UnixProcessGlue.getCurrentProcessGroup();
            String home = UnixProcessGlue.getCurrentProcessUserOSHomeDir();
            // The JVM found its user.name and user.home by the same real id.
            assertEquals(System.getProperty("user.name"), user);
            assertEquals(System.getProperty("user.home"), home);
            assertEquals(groupName(gid), group);
            List<String> m = h.messages();
            assertTrue(m.contains("Mapped UID: [" + uid + "] to username: [" + user + "]"), m.toString());
            assertTrue(m.contains("Successfully obtained the username as a UTF-8 string.  String contents: ["
                    + user + "]"), m.toString());
            assertTrue(m.contains("Successfully obtained the username as a UTF-8 string.  String contents: ["
                    + group + "]"), m.toString());
            assertTrue(m.contains("Successfully obtained the home directory the process current user as directory "
                    + "(in UTF-8): [" + home + "]"), m.toString());
        }
    }

    @Test
    void settersRefuseNullWithoutAskingTheSystem() {
        try (RecordingHandler h = new RecordingHandler(LOGGER)) {
            ProcessOpException user = assertThrows(ProcessOpException.class,
                    () -> UnixProcessGlue.setCurrentProcessUser(null));
            assertEquals("A NULL java string was passed in for user name.  This is invalid.", user.getMessage());
            ProcessOpException group = assertThrows(ProcessOpException.class,
                    () -> UnixProcessGlue.setCurrentProcessGroup(null));
            assertEquals("A NULL java string was passed in for group name.  This is invalid.", group.getMessage());
            assertTrue(h.messages().stream().noneMatch(m -> m.startsWith("Attempting")), h.messages().toString());
        }
    }

    // --- in a child JVM ------------------------------------------------------

    static Stream<Arguments> childCases() {
        String longName = "x".repeat(1100);
        String cutName = "x".repeat(1023);
        return Stream.of(
                Arguments.of("root sets group, then user, then cannot change the group",
                        List.of("setGroup=daemon", "status", "setUser=daemon", "status", "setGroup=nogroup", "status",
                                "user", "group", "home"),
                        List.of("setGroup=daemon = ok",
                                "status Uid:0,0,0,0 Gid:1,1,1,1 Groups:" + groups(),
                                "setUser=daemon = ok",
                                // root's supplementary groups give way to the user's own
                                "status Uid:1,1,1,1 Gid:1,1,1,1 Groups:1",
                                "setGroup=nogroup ! AccessDeniedException: The operating system would not allow "
                                        + "assignment of the process to group: [nogroup].  Access Denied.\\n" + EPERM,
                                "status Uid:1,1,1,1 Gid:1,1,1,1 Groups:1",
                                "user = daemon", "group = daemon", "home = /usr/sbin")),
                Arguments.of("nobody cannot become another user",
                        List.of("setGroup=nogroup", "setUser=nobody", "setUser=daemon", "status", "user", "group",
                                "home"),
                        List.of("setGroup=nogroup = ok", "setUser=nobody = ok",
                                "setUser=daemon ! AccessDeniedException: The operating system would not allow "
                                        + "assignment of the process to user: [daemon].  Access Denied.\\n" + EPERM,
                                "status Uid:65534,65534,65534,65534 Gid:65534,65534,65534,65534 Groups:65534",
                                "user = nobody", "group = nogroup", "home = /nonexistent")),
                Arguments.of("unknown names are reported with the name, which is never a format",
                        List.of("setUser=no-such-user-tolvane", "setGroup=%s%n%x", "setUser=" + longName, "status"),
                        List.of("setUser=no-such-user-tolvane ! InvalidUsernameException: The operating system "
                                        + "would not allow assignment of the process to user: [no-such-user-tolvane]."
                                        + "  The user does not exist in the OS group registry\\n",
                                "setGroup=%s%n%x ! InvalidGroupException: The operating system would not allow "
                                        + "assignment of the process to group: [%s%n%x].  The group does not exist "
                                        + "in the OS group registry\\n",
                                // the name arrives cut to 1023 bytes; the message is cut to 1023 in turn
                                ("setUser=" + longName + " ! InvalidUsernameException: The operating system would "
                                        + "not allow assignment of the process to user: [" + cutName + "].  The user")
                                        .substring(0, ("setUser=" + longName + " ! InvalidUsernameException: ")
                                                .length() + 1023),
                                ROOT_IDS + " Groups:" + groups())),
                Arguments.of("a full descriptor table",
                        List.of("fill", "user", "group", "home", "setUser=daemon", "setGroup=daemon", "release",
                                "status"),
                        List.of("fill = true",
                                "user ! OutOfFileHandlesException: Too many file handles are currently open.  Cannot "
                                        + "access OS user registry." + EMFILE,
                                "group ! OutOfFileHandlesException: Too many file handles are currently open.  Cannot "
                                        + "access OS group registry." + EMFILE,
                                "home ! OutOfFileHandlesException: Too many file handles are currently open.  Cannot "
                                        + "access OS user registry." + EMFILE,
                                "setUser=daemon ! OutOfFileHandlesException: Too many file handles are currently open."
                                        + "  Cannot access OS group registry." + EMFILE,
                                "setGroup=daemon ! OutOfFileHandlesException: Too many file handles are currently "
                                        + "open.  Cannot access OS group registry." + EMFILE,
                                "release = ok", ROOT_IDS + " Groups:" + groups())));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("childCases")
    void childJvmReportsEachStep(String title, List<String> steps, List<String> expected) throws Exception {
        Privilege.assumeRoot("to change the JVM's user and group");
        ChildJvm.Result r = new IsolatedJvm().run(CHILD, steps.toArray(String[]::new));
        assertEquals(expected, stepLines(r), r.output());
    }

    @Test
    void childTracesEachChangeAndEachRefusal() throws Exception {
        Privilege.assumeRoot("to change the JVM's user and group");
        ChildJvm.Result r = new IsolatedJvm().run(CHILD, "setUser=" + "x".repeat(1100), "setGroup=daemon",
                "setUser=daemon", "setGroup=nogroup");
        List<String> trace = traceLines(r);
        for (String line : List.of("Attempting to set process to user: [" + "x".repeat(1023) + "]",
                "Attempting to set process to group: [daemon]",
                "Successfully set the process group to: [daemon]",
                "Successfully set the process user to: [daemon]",
                "Failed to set process to group: [nogroup] which has GID: [65534].  ERRNO: [1]",
                "Failed to set the process current effective group to [nogroup].  Result was: [14].  "
                        + "sysErr was: [1]")) {
            assertTrue(trace.contains(line), line + "\n" + r.output());
        }
    }

    @Test
    void idsWithoutDatabaseEntriesAreInvalid() throws Exception {
        Privilege.assumeRoot("to start a JVM with ids of no entry");
        ChildJvm.Result r = new IsolatedJvm().runAs(4242, 4242).run(CHILD, "user", "group", "home", "status");
        assertEquals(List.of("user ! InvalidUsernameException: An invalid passwd structure was obtained from the OS.",
                "group ! InvalidGroupException: An invalid group structure was obtained from the OS.",
                "home ! InvalidUsernameException: An invalid passwd structure was obtained from the OS.",
                "status Uid:4242,4242,4242,4242 Gid:4242,4242,4242,4242 Groups:"), stepLines(r), r.output());
        assertTrue(traceLines(r).contains("Failed to obtain the process current effective user as a string.  "
                + "Result was: [3].  sysErr was: [0]"), r.output());
    }

    @Test
    void entriesLargerThanTheLookupBufferAreOutOfMemory() throws Exception {
        Privilege.assumeRoot("a private /etc in a mount namespace");
        Path etc = IsolatedJvm.etcOf(work);
        String huge = "g".repeat(9000);
        Files.writeString(etc.resolve("passwd"), "root:x:0:0:" + huge + ":/root:/bin/sh\n");
        Files.writeString(etc.resolve("group"), "root:x:0:" + huge + "\n");
        Files.writeString(etc.resolve("nsswitch.conf"), "passwd: files\ngroup: files\n");
        ChildJvm.Result r = new IsolatedJvm().privateEtc(work).run(CHILD, "user", "group", "home", "setUser=root",
                "setGroup=root");
        assumeFalse(IsolatedJvm.namespaceUnavailable(r), r.output());
        String noRoom = "OutOfMemoryException: Failed to allocate enough memory to return the username string.";
        assertEquals(List.of("user ! " + noRoom + ERANGE, "group ! " + noRoom + ERANGE, "home ! " + noRoom + ERANGE,
                "setUser=root ! OutOfMemoryException: Failed to allocate enough memory to obtain the passwd structure."
                        + ERANGE,
                "setGroup=root ! OutOfMemoryException: Failed to allocate enough memory to obtain the group structure."
                        + ERANGE), stepLines(r), r.output());
    }

    @Test
    void otherLookupErrorsPointToTheErrnoTable() throws Exception {
        Privilege.assumeRoot("a private /etc in a mount namespace");
        // A database that cannot be read: directories in place of the files.
        Path etc = IsolatedJvm.etcOf(work);
        Files.createDirectory(etc.resolve("passwd"));
        Files.createDirectory(etc.resolve("group"));
        Files.writeString(etc.resolve("nsswitch.conf"), "passwd: files\ngroup: files\n");
        ChildJvm.Result r = new IsolatedJvm().privateEtc(work).run(CHILD, "user", "group", "home", "setUser=root",
                "setGroup=root");
        assumeFalse(IsolatedJvm.namespaceUnavailable(r), r.output());
        String get = "ProcessOpException: An error occurred during the retrieval of the current effective user id";
        String set = "ProcessOpException: An error occurred during the setting of the current effective group id.  "
                + "Refer to the OS ERRNO table." + EISDIR;
        assertEquals(List.of("user ! " + get + ".  Refer to the OS ERRNO table." + EISDIR,
                "group ! " + get + ".  Refer to the OS ERRNO table." + EISDIR,
                "home ! " + get + ", so home directory could not be obtained.  Refer to the OS ERRNO table." + EISDIR,
                "setUser=root ! " + set, "setGroup=root ! " + set), stepLines(r), r.output());
    }

    // --- helpers -------------------------------------------------------------

    private static List<String> stepLines(ChildJvm.Result r) {
        assertEquals(0, r.exitCode(), r.output());
        assertFalse(r.hasJniWarnings() || r.output().contains("JNI local refs"), r.output());
        List<String> out = new ArrayList<>();
        for (String line : r.output().split("\n")) {
            if (!line.startsWith("trace: ") && !line.isEmpty()) {
                out.add(line);
            }
        }
        return out;
    }

    private static List<String> traceLines(ChildJvm.Result r) {
        assertEquals(0, r.exitCode(), r.output());
        List<String> out = new ArrayList<>();
        for (String line : r.output().split("\n")) {
            if (line.startsWith("trace: ")) {
                out.add(line.substring("trace: ".length()));
            }
        }
        return out;
    }

    // The supplementary groups the child inherits, as IdentityChildMain prints them.
    private static String groups() {
        try {
            return statusField("Groups");
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    private static String statusField(String label) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith(label + ":")) {
                String value = line.substring(label.length() + 1).trim();
                return value.isEmpty() ? "" : String.join(",", value.split("\\s+"));
            }
        }
        return "?";
    }

    private static String groupName(String gid) throws IOException {
        return Files.readAllLines(Path.of("/etc/group")).stream()
                .map(l -> l.split(":", -1))
                .filter(f -> f.length > 2 && f[2].equals(gid))
                .map(f -> f[0])
                .findFirst()
                .orElseGet(() -> Arrays.toString(new String[] {"no group", gid}));
    }
}
