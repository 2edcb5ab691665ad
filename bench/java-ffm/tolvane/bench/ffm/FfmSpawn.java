package tolvane.bench.ffm;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.SymbolLookup;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;

/**
 * posix_spawn of /bin/true and waitpid, called from Java through the foreign function interface
 * (java.lang.foreign): what a start costs a JVM that calls the C library directly, with no JNI
 * library of its own. The path, the argument vector and the result cells are made once; a start
 * is two downcalls. Built with a JDK of release 22 or later, for the floor benchmark's JVM of
 * that JDK only.
 */
public final class FfmSpawn {
    private static final Linker LINKER = Linker.nativeLinker();
    private static final SymbolLookup LIBC = LINKER.defaultLookup();

    /** int posix_spawn(pid_t*, const char*, file_actions*, attr*, char* const argv[], char* const envp[]). */
    private static final MethodHandle POSIX_SPAWN = LINKER.downcallHandle(LIBC.find("posix_spawn").orElseThrow(),
            FunctionDescriptor.of(ValueLayout.JAVA_INT, ValueLayout.ADDRESS, ValueLayout.ADDRESS,
                    ValueLayout.ADDRESS, ValueLayout.ADDRESS, ValueLayout.ADDRESS, ValueLayout.ADDRESS));
    /** pid_t waitpid(pid_t, int*, int). */
    private static final MethodHandle WAITPID = LINKER.downcallHandle(LIBC.find("waitpid").orElseThrow(),
            FunctionDescriptor.of(ValueLayout.JAVA_INT, ValueLayout.JAVA_INT, ValueLayout.ADDRESS,
                    ValueLayout.JAVA_INT));

    private static final MemorySegment PATH;
    private static final MemorySegment ARGV;
    private static final MemorySegment ENVIRON;
    private static final MemorySegment PID;
    private static final MemorySegment STATUS;

    static {
        Arena arena = Arena.global();
        PATH = arena.allocateFrom("/bin/true");
        ARGV = arena.allocate(ValueLayout.ADDRESS, 2);
        ARGV.setAtIndex(ValueLayout.ADDRESS, 0, PATH);
        ARGV.setAtIndex(ValueLayout.ADDRESS, 1, MemorySegment.NULL);
        // The C library's environ: the process's environment as the JVM keeps it.
        MemorySegment environ = LIBC.find("environ").orElseThrow().reinterpret(ValueLayout.ADDRESS.byteSize());
        ENVIRON = environ.get(ValueLayout.ADDRESS, 0);
        PID = arena.allocate(ValueLayout.JAVA_INT);
        STATUS = arena.allocate(ValueLayout.JAVA_INT);
    }

    private FfmSpawn() {}

    /**
     * One start and wait of /bin/true; one caller at a time.
     *
     * @return the child's wait status, or -1 when it could not be started or collected
     */
    public static int spawnTrue() throws Throwable {
        int error = (int) POSIX_SPAWN.invokeExact(PID, PATH, MemorySegment.NULL, MemorySegment.NULL, ARGV, ENVIRON);
        if (error != 0) {
            return -1;
        }
        int pid = PID.get(ValueLayout.JAVA_INT, 0);
        // A JVM thread may see EINTR; a few tries, then give up rather than spin.
        for (int tries = 0; tries < 100; tries++) {
            if ((int) WAITPID.invokeExact(pid, STATUS, 0) == pid) {
                return STATUS.get(ValueLayout.JAVA_INT, 0);
            }
        }
        return -1;
    }
}
