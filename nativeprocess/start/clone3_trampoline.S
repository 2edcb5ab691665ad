// CgroupClone3(args, size, child, argument): clone3, and in the new process
// child(argument) then exit with its value. A child on a stack of its own
// cannot return through the caller's frames, so the switch is made here, as
// the C library's clone does for clone(2). See cgroup_open.h.
#if defined(__x86_64__)
        .text
        .globl CgroupClone3
        .hidden CgroupClone3
        .type CgroupClone3, @function
CgroupClone3:
        .cfi_startproc
        mov %rdx, %r8           // kept by the system call, in both processes
        mov %rcx, %r9
        mov $435, %eax          // SYS_clone3
        syscall
        test %rax, %rax
        jnz 1f                  // the parent: the child's id or -errno
        .cfi_undefined rip
        xor %ebp, %ebp
        and $-16, %rsp
        mov %r9, %rdi
        call *%r8
        mov %eax, %edi
        mov $60, %eax           // SYS_exit
        syscall
        hlt
1:      ret
        .cfi_endproc
        .size CgroupClone3, .-CgroupClone3
#else
// No trampoline for this processor yet: the caller falls back to clone and
// the child's own write into cgroup.procs.
        .text
        .globl CgroupClone3
        .hidden CgroupClone3
        .type CgroupClone3, @function
#if defined(__powerpc64__)
        .abiversion 2
CgroupClone3:
        li 3, -38               // -ENOSYS
        blr
#endif
        .size CgroupClone3, .-CgroupClone3
#endif
        .section .note.GNU-stack, "", @progbits
