// The start helper's bytes inside the library (see start_helper.h). The
// build passes the helper's path, quoted, as TOLVANE_START_HELPER.
        .section .rodata.tolvane_start_helper, "a"
        .balign 16
        .globl tolvane_start_helper_begin
        .hidden tolvane_start_helper_begin
tolvane_start_helper_begin:
        .incbin TOLVANE_START_HELPER
        .globl tolvane_start_helper_end
        .hidden tolvane_start_helper_end
tolvane_start_helper_end:
        .section .note.GNU-stack, "", @progbits
