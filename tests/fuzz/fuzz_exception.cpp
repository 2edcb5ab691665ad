// Fuzz target: the composition of an exception's class and message by
// ThrowException, under ASan and UBSan.
//
// ThrowException needs a JNIEnv. A JVM inside a fuzzer is a poor fit (its
// signal-based safepoints fight ASan, and every iteration would pay for JNI
// round trips), so the target hands it a JNIEnv whose function table holds
// only the five functions ThrowException may call. They record the class
// path and message instead of throwing: scaffolding that observes the
// composed text, not a stand-in for any behaviour under test. The real JVM
// path is covered by the JVM tests.
//
// Input: 4 bytes code, 4 bytes sysErr, 1 byte of switches (which lookups
// fail, whether an exception is already pending), the rest the message
// (a NUL inside ends it; switch bit 3 passes a null message).
// The message reaches ThrowNew in the JNI's modified UTF-8.
#include <jni.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/linux_strerror_r.h"
#include "common/unix_process_strutil.h"
#include "common/utf_text.h"
#include "jni/process_helper.h"

namespace {

struct Recorder {
  bool pending = false;  // an exception was pending on entry
  int failLookups = 0;   // FindClass fails for this many calls
  int findClassCalls = 0;
  int throwCalls = 0;
  bool cleared = false;
  std::string lastClass;
  std::string thrownClass;
  std::string message;
} rec;

jclass kClass = reinterpret_cast<jclass>(0x1000);

jboolean JNICALL ExceptionCheck(JNIEnv*) { return rec.pending ? JNI_TRUE : JNI_FALSE; }
jclass JNICALL FindClass(JNIEnv*, const char* name) {
  ++rec.findClassCalls;
  rec.lastClass = name;
  return rec.findClassCalls <= rec.failLookups ? nullptr : kClass;
}
void JNICALL ExceptionClear(JNIEnv*) { rec.cleared = true; }
jint JNICALL ThrowNew(JNIEnv*, jclass cls, const char* message) {
  if (cls != kClass) abort();
  ++rec.throwCalls;
  rec.thrownClass = rec.lastClass;
  rec.message = message;
  return 0;
}
void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}

JNINativeInterface_ MakeTable() {
  JNINativeInterface_ table;
  memset(&table, 0, sizeof table);  // any other call crashes on a null pointer
  table.ExceptionCheck = ExceptionCheck;
  table.FindClass = FindClass;
  table.ExceptionClear = ExceptionClear;
  table.ThrowNew = ThrowNew;
  table.DeleteLocalRef = DeleteLocalRef;
  return table;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "violated: %s\n", what);
    abort();
  }
}

constexpr const char* kClasses[] = {"ProcessOpException",           "InvalidPriorityException",
                                    "InvalidGroupException",        "InvalidUsernameException",
                                    "InvalidDirectoryException",    "InvalidProcessGroupException",
                                    "InvalidFileException",         "ProcessHasExitedException",
                                    "ProcessStillActiveException",  "WaitForSelfTerminationException",
                                    "ProcessOpException",           "InvalidExecutableException",
                                    "OutOfFileHandlesException",    "OutOfMemoryException",
                                    "AccessDeniedException",        "NotSupportedException",
                                    "CreateProcessTimeoutException"};

// The message as the documented rule composes it, worked out independently.
std::string Expected(const std::string& message, int32_t sysErr) {
  std::string m = message.substr(0, 1023);
  std::string text;
  if (sysErr != 0) {
    char buf[1024];
    if (process_strerror_r(sysErr, buf, sizeof buf) == 0) text = buf;
  }
  char number[32];
  snprintf(number, sizeof number, "%03.3d", sysErr);  // at least three digits, after any sign
  std::string composed;
  if (sysErr != 0 && text.size() + m.size() + 5 < 1024) {
    composed = m + " " + number + ": " + text;
  } else if (sysErr != 0 && m.size() + 4 < 1024) {
    composed = m + " " + number;
  } else {
    composed = m;
  }
  return composed.substr(0, 1023);
}

// What ThrowNew is given: the composed text decoded from UTF-8 and written
// as the JNI's modified UTF-8 (the codec has tests of its own).
std::string AsJniText(const std::string& utf8) {
  std::vector<uint16_t> units(utf8.size() + 1);
  units.resize(process_utf8ToUtf16(utf8.data(), utf8.size(), units.data()));
  std::string out(3 * units.size() + 1, '\0');
  out.resize(process_utf16ToModifiedUtf8(units.data(), units.size(), out.data()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setlocale(LC_ALL, "C");  // error texts are ASCII; the converter runs
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  int32_t code = 0, sysErr = 0;
  memcpy(&code, data, 4);
  memcpy(&sysErr, data + 4, 4);
  const uint8_t switches = data[8];
  const std::string message(reinterpret_cast<const char*>(data + 9), size - 9);
  const bool nullMessage = (switches & 8) != 0;

  rec = Recorder{};
  rec.pending = (switches & 4) != 0;
  rec.failLookups = switches & 3;  // 0: found; 1: fallback found; 2, 3: nothing found
  JNINativeInterface_ table = MakeTable();
  JNIEnv_ envObject;
  envObject.functions = &table;
  ThrowException(&envObject, code, nullMessage ? nullptr : message.c_str(), sysErr);

  if (rec.pending) {
    Check(rec.findClassCalls == 0 && rec.throwCalls == 0, "no JNI call over a pending exception");
    return 0;
  }
  const std::string own = std::string("tolvane/management/nativ/process/exception/") +
                          ((code >= 0 && code <= 16) ? kClasses[code] : "ProcessOpException");
  if (rec.failLookups == 0) {
    Check(rec.findClassCalls == 1 && rec.thrownClass == own, "class of the table");
  } else if (rec.failLookups == 1) {
    Check(rec.cleared && rec.findClassCalls == 2 && rec.thrownClass == "java/lang/Exception",
          "fallback class");
  } else {
    Check(rec.throwCalls == 0 && rec.findClassCalls == 2, "no throw when no class is found");
    return 0;
  }
  Check(rec.throwCalls == 1, "exactly one throw");
  // At most 1023 bytes composed; each of them at most 3 bytes of modified UTF-8.
  Check(rec.message.size() <= 3 * 1023, "message bounded");
  const std::string text = nullMessage ? std::string() : message.substr(0, message.find('\0'));
  Check(rec.message == AsJniText(Expected(text, sysErr)), "message composed as documented");
  return 0;
}
