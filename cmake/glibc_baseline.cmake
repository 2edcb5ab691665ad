# The shipped libraries load on every C library from GLIBC_<baseline> on
# (2.17: the oldest still in service on x86-64 and the first on ppc64le).
# A build on a newer system would otherwise bind each call to its newest
# version (pthread_create@GLIBC_2.34 on Debian 12), and the loader of an
# older system refuses the whole library. The target `glibc_baseline` puts a
# header generated from the target's own libc.so.6 in front of every
# translation unit: it binds each name to its newest version not above the
# baseline. The export check (tests/scripts/check_exports.sh) fails on
# anything newer that is left, and names it.
set(TOLVANE_GLIBC_BASELINE 2.17 CACHE STRING "Oldest C library version the shipped libraries must load on")

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.so.6
                OUTPUT_VARIABLE _target_libc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(_target_libc "${_target_libc}" REALPATH)
set(GLIBC_BASELINE_HEADER ${CMAKE_BINARY_DIR}/generated/glibc_baseline.h)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/glibc_baseline.sh ${CMAKE_READELF} ${_target_libc}
                        ${TOLVANE_GLIBC_BASELINE} ${GLIBC_BASELINE_HEADER}
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_target_libc}
             ${CMAKE_CURRENT_LIST_DIR}/glibc_baseline.sh)

add_library(glibc_baseline INTERFACE)
# C and C++ only: an assembly source (the start helper's bytes) calls nothing.
# (Quoted inside SHELL:, so that a build folder with a space stays one argument.)
target_compile_options(glibc_baseline INTERFACE "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include \"${GLIBC_BASELINE_HEADER}\">")
