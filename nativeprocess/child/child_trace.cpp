// Composition of trace lines, and the child's own trace.
#include "child/child_trace.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <ctime>

void ComposeLine(char (&line)[kTraceLineSize], int pid, unsigned thread, const char* message) {
  snprintf(line, kTraceLineSize - 1, "Time: [0x%x], Process: [%d], Thread: [0x%x]: %s",
           static_cast<unsigned>(time(nullptr)), pid, thread, message);
  line[kTraceLineSize - 1] = '\0';
}

void ComposeMessage(char (&message)[kTraceMessageSize], const char* format, va_list args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(message, kTraceMessageSize, format, args);
#pragma GCC diagnostic pop
  message[kTraceMessageSize - 1] = '\0';
}

void ComposeEntryExit(char (&text)[kTraceEntryExitSize], bool entry, const char* name) {
  snprintf(text, kTraceEntryExitSize, entry ? "> entering: [%s]\n" : "< exiting: [%s]\n", name);
  text[kTraceEntryExitSize - 1] = '\0';
}

namespace {

void WriteLine(const LocalTrace* trace, const char* message) {
  char line[kTraceLineSize];
  ComposeLine(line, trace->pid, trace->thread, message);
  // The system call itself, as the C library's stdio makes it: nothing that
  // a preloaded library could have replaced.
  syscall(SYS_write, STDOUT_FILENO, line, strlen(line));
}

}  // namespace

void process_vlog_local(const LocalTrace* trace, const char* format, va_list args) {
  if (trace->enabled == 0 || format == nullptr) return;
  char message[kTraceMessageSize];
  ComposeMessage(message, format, args);
  WriteLine(trace, message);
}

void process_log_local_entryexit(const LocalTrace* trace, int entry, const char* name) {
  if (trace->entryExit == 0 || name == nullptr || trace->enabled == 0) return;
  char text[kTraceEntryExitSize];
  ComposeEntryExit(text, entry != 0, name);
  // As a message of its own, so cut to a message's size like every line.
  char message[kTraceMessageSize];
  const size_t length = strnlen(text, sizeof message - 1);
  memcpy(message, text, length);
  message[length] = '\0';
  WriteLine(trace, message);
}
