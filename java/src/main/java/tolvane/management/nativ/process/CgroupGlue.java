package tolvane.management.nativ.process;

/** The control-group manager's file operations, each with the system's errno. */
final class CgroupGlue {
    static {
        NativeLibraries.loadNativeProcess();
    }

    private CgroupGlue() {}

    /** mkdir with mode 0755: 0 or -errno. */
    static native int makeDirectory(String path);

    /** rmdir: 0 or -errno (EBUSY while the group holds a process). */
    static native int removeDirectory(String path);

    /** One write of {@code text} to an existing control file: 0 or -errno. */
    static native int writeFile(String path, String text);
}
