package tolvane.management.nativ.process;

/**
 * The Linux capabilities a child that changes its user can keep, with
 * {@link ProcessRequest#ambientCapabilities(Capability...)}: the privileges root's power is split
 * into ({@code capabilities(7)}), each by its kernel number.
 */
public enum Capability {
    /** {@code CAP_CHOWN} (0). */
    CHOWN,
    /** {@code CAP_DAC_OVERRIDE} (1). */
    DAC_OVERRIDE,
    /** {@code CAP_DAC_READ_SEARCH} (2). */
    DAC_READ_SEARCH,
    /** {@code CAP_FOWNER} (3). */
    FOWNER,
    /** {@code CAP_FSETID} (4). */
    FSETID,
    /** {@code CAP_KILL} (5). */
    KILL,
    /** {@code CAP_SETGID} (6). */
    SETGID,
    /** {@code CAP_SETUID} (7). */
    SETUID,
    /** {@code CAP_SETPCAP} (8). */
    SETPCAP,
    /** {@code CAP_LINUX_IMMUTABLE} (9). */
    LINUX_IMMUTABLE,
    /** {@code CAP_NET_BIND_SERVICE} (10). */
    NET_BIND_SERVICE,
    /** {@code CAP_NET_BROADCAST} (11). */
    NET_BROADCAST,
    /** {@code CAP_NET_ADMIN} (12). */
    NET_ADMIN,
    /** {@code CAP_NET_RAW} (13). */
    NET_RAW,
    /** {@code CAP_IPC_LOCK} (14). */
    IPC_LOCK,
    /** {@code CAP_IPC_OWNER} (15). */
    IPC_OWNER,
    /** {@code CAP_SYS_MODULE} (16). */
    SYS_MODULE,
    /** {@code CAP_SYS_RAWIO} (17). */
    SYS_RAWIO,
    /** {@code CAP_SYS_CHROOT} (18). */
    SYS_CHROOT,
    /** {@code CAP_SYS_PTRACE} (19). */
    SYS_PTRACE,
    /** {@code CAP_SYS_PACCT} (20). */
    SYS_PACCT,
    /** {@code CAP_SYS_ADMIN} (21). */
    SYS_ADMIN,
    /** {@code CAP_SYS_BOOT} (22). */
    SYS_BOOT,
    /** {@code CAP_SYS_NICE} (23). */
    SYS_NICE,
    /** {@code CAP_SYS_RESOURCE} (24). */
    SYS_RESOURCE,
    /** {@code CAP_SYS_TIME} (25). */
    SYS_TIME,
    /** {@code CAP_SYS_TTY_CONFIG} (26). */
    SYS_TTY_CONFIG,
    /** {@code CAP_MKNOD} (27). */
    MKNOD,
    /** {@code CAP_LEASE} (28). */
    LEASE,
    /** {@code CAP_AUDIT_WRITE} (29). */
    AUDIT_WRITE,
    /** {@code CAP_AUDIT_CONTROL} (30). */
    AUDIT_CONTROL,
    /** {@code CAP_SETFCAP} (31). */
    SETFCAP,
    /** {@code CAP_MAC_OVERRIDE} (32). */
    MAC_OVERRIDE,
    /** {@code CAP_MAC_ADMIN} (33). */
    MAC_ADMIN,
    /** {@code CAP_SYSLOG} (34). */
    SYSLOG,
    /** {@code CAP_WAKE_ALARM} (35). */
    WAKE_ALARM,
    /** {@code CAP_BLOCK_SUSPEND} (36). */
    BLOCK_SUSPEND,
    /** {@code CAP_AUDIT_READ} (37). */
    AUDIT_READ,
    /** {@code CAP_PERFMON} (38). */
    PERFMON,
    /** {@code CAP_BPF} (39). */
    BPF,
    /** {@code CAP_CHECKPOINT_RESTORE} (40). */
    CHECKPOINT_RESTORE;

    /**
     * The kernel's number of the capability ({@code CAP_NET_BIND_SERVICE} is 10): its bit in
     * {@code CapEff} and the other sets of {@code /proc/<pid>/status}.
     *
     * @return the capability's number
     */
    public int number() {
        return ordinal();
    }

    /**
     * The kernel's name, for example {@code CAP_NET_BIND_SERVICE}.
     *
     * @return the name of the {@code CAP_*} constant
     */
    public String kernelName() {
        return "CAP_" + name();
    }
}
