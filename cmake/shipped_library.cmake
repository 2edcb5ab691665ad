# What makes a target one of the shipped JNI libraries, beside its sources:
#
# - the build's identity, "<version> <build>", as an ELF note that the Java
#   loader reads from the file before it maps it (common/build_identity.S),
#   and as the answer of the library's own native method of NativeLibraries
#   (IDENTITY_FUNCTION), so that a library of another build is refused;
# - release form: the debug information moves into <file>.debug beside it
#   (it keeps the GNU build id, which gdb and debuginfod match it by, and the
#   library names it in a .gnu_debuglink), the library itself is stripped.
#
# The build's identity is TOLVANE_BUILD_ID: by default the commit of the
# sources (with "-modified" when tracked files differ from it), so that two
# clones of one commit build the same bytes wherever they are; without git,
# "unversioned".
set(TOLVANE_BUILD_ID "" CACHE STRING "Identity of this build in the libraries and the jar (default: the sources' commit)")
set(_tolvane_build "${TOLVANE_BUILD_ID}")
if(NOT _tolvane_build)
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE _tolvane_build OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _git_rc ERROR_QUIET)
  if(NOT _git_rc EQUAL 0 OR NOT _tolvane_build)
    set(_tolvane_build unversioned)
  else()
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _git_changes ERROR_QUIET)
    if(_git_changes)
      string(APPEND _tolvane_build -modified)
    endif()
  endif()
endif()
if(NOT _tolvane_build MATCHES "^[A-Za-z0-9._+-]+$")
  message(FATAL_ERROR "TOLVANE_BUILD_ID: letters, digits and ._+- only, not \"${_tolvane_build}\"")
endif()
set(TOLVANE_BUILD "${_tolvane_build}")
set(TOLVANE_IDENTITY "${PROJECT_VERSION} ${TOLVANE_BUILD}")
message(STATUS "Build identity: ${TOLVANE_IDENTITY}")
set(TOLVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TOLVANE_GENERATED_DIR})
file(CONFIGURE OUTPUT ${TOLVANE_GENERATED_DIR}/tolvane_identity.h
     CONTENT "#define TOLVANE_IDENTITY \"${TOLVANE_IDENTITY}\"\n")

# tolvane_shipped_library(TARGET IDENTITY_FUNCTION)
function(tolvane_shipped_library target function)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/build_identity.S
                                   ${PROJECT_SOURCE_DIR}/common/jni/build_identity.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/common/build_identity.S TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "-include;${TOLVANE_GENERATED_DIR}/tolvane_identity.h"
               OBJECT_DEPENDS ${TOLVANE_GENERATED_DIR}/tolvane_identity.h)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/common/jni/build_identity.cpp TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_DEFINITIONS "TOLVANE_IDENTITY_FUNCTION=${function}")
  if(NOT TOLVANE_SANITIZE AND CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-unneeded $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${target}>
              ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
      COMMENT "Stripping $<TARGET_FILE_NAME:${target}>, its debug information in $<TARGET_FILE_NAME:${target}>.debug"
      VERBATIM)
    install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${CMAKE_INSTALL_LIBDIR}/.debug)
  endif()
endfunction()
