// The build's identity as an ELF note of each shipped library: owner
// "tolvane", type 1, text "<version> <build>" (TOLVANE_IDENTITY, set by the
// build). The Java loader reads it from the file before it maps the library,
// and refuses a library of another build; tolvane_build_identity names the
// same text for the library's own JNI answer.
#ifndef TOLVANE_IDENTITY
#error "TOLVANE_IDENTITY must be defined by the build"
#endif
        .section .note.tolvane.identity, "a", @note
        .balign 4
        .long   2f - 1f           // owner size, with its NUL
        .long   4f - 3f           // text size, with its NUL
        .long   1                 // type: version and build
1:      .asciz  "tolvane"
2:      .balign 4
        .globl  tolvane_build_identity
        .hidden tolvane_build_identity
        .type   tolvane_build_identity, @object
tolvane_build_identity:
3:      .asciz  TOLVANE_IDENTITY
4:      .balign 4
        .size   tolvane_build_identity, 4b - 3b
        .section .note.GNU-stack, "", @progbits
