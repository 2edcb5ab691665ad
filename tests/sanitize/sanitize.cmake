# The native test suite under a sanitizer, in a build directory of its own
# (the presets asan and tsan of CMakePresets.json, which set
# TOLVANE_NATIVE_TESTS_ONLY and TOLVANE_SANITIZE; ./build.sh test configures
# them in build/asan and build/tsan).
#
# Every report ends the process that met it (halt_on_error, and UBSan built
# without recovery) and is written to a file under sanitizer-reports/ rather
# than to the test's output: a forked child's report is then not lost in a
# pipe the test reads, and the run's last test, sanitizer.no_reports, fails
# when any report file exists and prints them.
if(NOT TOLVANE_SANITIZE)
  return()
endif()

set(REPORT_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
# The sanitizers split their options at spaces too: the report path is quoted.
if(TOLVANE_SANITIZE MATCHES "thread")
  # Only the concurrency tests: TSan sees nothing in one thread. They fork
  # from processes with several threads; TSan's default die_after_fork=1
  # stays on purpose: a child that started a thread between such a fork and
  # its exec (the pid probe, when the parent had not cached the id) would be
  # killed and its start fail, which is a fault worth seeing.
  set(SANITIZER_ENV "TOLVANE_SANITIZER=thread")
  set(SANITIZER_ENV_MOD "TSAN_OPTIONS=set:halt_on_error=1:second_deadlock_stack=1:die_after_fork=1:log_path='${REPORT_DIR}/tsan'")
  set(SANITIZER_FILTER "*Thread*:*Concurrent*-Launch*")
  set(SANITIZER_PREFIX "tsan.")
else()
  set(SANITIZER_ENV
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path='${REPORT_DIR}/asan'")
  # A second variable goes through ENVIRONMENT_MODIFICATION: gtest discovery
  # would split a two-entry ENVIRONMENT list into separate properties.
  set(SANITIZER_ENV_MOD "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1:log_path='${REPORT_DIR}/ubsan'")
  set(SANITIZER_FILTER "*-Launch*")
  set(SANITIZER_PREFIX "asan.")
endif()

# The starts make their children by fork here (launch_test.cpp
# sets __JNI_PROCESS_LAUNCH when built with a sanitizer): a child in the
# parent's memory runs on the parent thread's sanitizer state (its stack
# bounds, shadow and clocks, the interceptors' tables of signal handlers),
# which the runtimes cannot tell apart from the parent's own; the C
# library's own posix_spawn child is not instrumented either. The tests that
# take that way themselves (Launch*) are left out.
gtest_discover_tests(native_tests TEST_PREFIX "${SANITIZER_PREFIX}" TEST_FILTER "${SANITIZER_FILTER}"
                     DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
                     PROPERTIES TIMEOUT 600 ENVIRONMENT "${SANITIZER_ENV}"
                                ENVIRONMENT_MODIFICATION "${SANITIZER_ENV_MOD}"
                                FIXTURES_REQUIRED sanitizer_reports LABELS sanitizer)

add_test(NAME sanitizer.clear_reports
         COMMAND sh -c "rm -rf '${REPORT_DIR}' && mkdir -p '${REPORT_DIR}'")
set_tests_properties(sanitizer.clear_reports PROPERTIES FIXTURES_SETUP sanitizer_reports)
add_test(NAME sanitizer.no_reports
         COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/check_sanitizer_reports.sh ${REPORT_DIR})
set_tests_properties(sanitizer.no_reports PROPERTIES FIXTURES_CLEANUP sanitizer_reports)
