// Clone3(args, size, child, argument): clone3, and in the new process
// child(argument) then exit with its value. A child on a stack of its own
// cannot return through the caller's frames, so the switch is made here, as
// the C library's clone does for clone(2). See parent_memory_clone.h.
#if defined(__x86_64__)
        .text
        .globl Clone3
        .hidden Clone3
        .type Clone3, @function
Clone3:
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
        .size Clone3, .-Clone3
#else
// No trampoline for this processor yet: the caller makes the child with
// clone, which resets the handlers and joins the group itself.
        .text
        .globl Clone3
        .hidden Clone3
        .type Clone3, @function
#if defined(__powerpc64__)
        .abiversion 2
Clone3:
        li 3, -38               // -ENOSYS
        blr
#endif
        .size Clone3, .-Clone3
#endif
        .section .note.GNU-stack, "", @progbits
