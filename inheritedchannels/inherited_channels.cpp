// The natives of tolvane.management.spi.InheritedChannels: what a server
// needs to take over the listeners that a service manager passed it at
// descriptors 3, 4, ... (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES).
//
// The Java side parses the variables and names the descriptors; here the
// process's own C environment is read and cleared, each descriptor is made
// close-on-exec and classified, and a Unix-domain listener is wrapped in the
// runtime's channel class. Listening TCP sockets go through the probe of
// InheritedChannelsImpl, unchanged.
#include <fcntl.h>
#include <jni.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/export.h"
#include "common/jni/java_logging.h"
#include "jni_names.h"
#include "local_ref.h"

namespace {

constexpr char LOGGER_NAME[] = "tolvane.management.spi.InheritedChannels";

// The variables of the protocol, in the order the Java side receives them.
constexpr std::array<const char*, 3> kVariables{"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};

// What a descriptor is, as the Java side reads it: {outcome, detail}. The
// numbers are those of InheritedChannels.Outcome.
enum Outcome : jint {
  kListeningTcp = 0,       // detail: the address family
  kListeningUnix = 1,      // detail: 0
  kNotOpen = 2,            // detail: errno of F_GETFD
  kCloseOnExecFailed = 3,  // detail: errno of F_SETFD
  kNotASocket = 4,         // detail: errno of SO_TYPE
  kNotStream = 5,          // detail: the socket type
  kNotListening = 6,       // detail: the address family
  kOtherFamily = 7,        // detail: the address family
  kOtherProtocol = 8,      // detail: the protocol
};

struct Classification {
  jint outcome;
  jint detail;
};

// IPPROTO_MPTCP is a TCP socket to every application (and to the runtime).
constexpr std::array<int, 2> kTcpProtocols{IPPROTO_TCP, 262};

bool IsTcpProtocol(int protocol) {
  for (int p : kTcpProtocols) {
    if (p == protocol) return true;
  }
  return false;
}

// Reads one int option; false (errno set) when the kernel refuses.
bool IntOption(int fd, int option, int* value) {
  socklen_t length = sizeof(*value);
  return getsockopt(fd, SOL_SOCKET, option, value, &length) == 0;
}

// What kind of listener the descriptor is, from the kernel's own options
// (type, domain, protocol, whether it accepts connections); nothing is
// changed on the socket.
Classification Classify(int fd) {
  int type = 0;
  if (!IntOption(fd, SO_TYPE, &type)) return {kNotASocket, errno};
  if (type != SOCK_STREAM) return {kNotStream, type};
  int family = AF_UNSPEC;
  int protocol = 0;
  int listening = 0;
  if (!IntOption(fd, SO_DOMAIN, &family) || !IntOption(fd, SO_PROTOCOL, &protocol))
    return {kNotASocket, errno};
  if (family != AF_INET && family != AF_INET6 && family != AF_UNIX) return {kOtherFamily, family};
  if (!IntOption(fd, SO_ACCEPTCONN, &listening) || listening == 0) return {kNotListening, family};
  if (family == AF_UNIX) return {kListeningUnix, 0};
  if (!IsTcpProtocol(protocol)) return {kOtherProtocol, protocol};
  return {kListeningTcp, family};
}

jintArray Pair(JNIEnv* env, Classification c) {
  jintArray out = env->NewIntArray(2);
  if (out == nullptr) return nullptr;  // OutOfMemoryError pending for the caller
  const jint values[2] = {c.outcome, c.detail};
  env->SetIntArrayRegion(out, 0, 2, values);
  return out;
}

}  // namespace

// The three variables as byte arrays (null for one that is not set), removed
// from the C environment, as the service manager's own library does: they
// describe this process only, and a child that inherited them could take
// them for its own. Nothing is removed when the copies cannot be made.
NP_EXPORT jobjectArray JNICALL Java_tolvane_management_spi_InheritedChannels_takeEnvironment(JNIEnv* env,
                                                                                             jclass /*cls*/) {
  LocalRef<jclass> bytesClass(env, env->FindClass("[B"));
  if (bytesClass.ref == nullptr) return nullptr;
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(kVariables.size()), bytesClass.ref, nullptr);
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    const char* value = getenv(kVariables[i]);
    if (value == nullptr) continue;
    const auto length = static_cast<jsize>(strlen(value));
    LocalRef<jbyteArray> bytes(env, env->NewByteArray(length));
    if (bytes.ref == nullptr) {
      env->DeleteLocalRef(out);
      return nullptr;
    }
    env->SetByteArrayRegion(bytes.ref, 0, length, reinterpret_cast<const jbyte*>(value));
    env->SetObjectArrayElement(out, static_cast<jsize>(i), bytes.ref);
  }
  for (const char* name : kVariables) unsetenv(name);
  return out;
}

// Makes the descriptor close-on-exec, so that no program this process starts
// inherits it, and classifies it: {outcome, detail}.
NP_EXPORT jintArray JNICALL Java_tolvane_management_spi_InheritedChannels_takeDescriptor(JNIEnv* env,
                                                                                         jclass /*cls*/,
                                                                                         jint fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags == -1) return Pair(env, {kNotOpen, errno});
  if ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
    return Pair(env, {kCloseOnExecFailed, errno});
  }
  return Pair(env, Classify(fd));
}

// A ServerSocketChannel of the runtime around a listening Unix-domain stream
// socket, or null after a record saying why. As for TCP, the descriptor is
// neither duplicated nor closed; the channel owns it from now on.
NP_EXPORT jobject JNICALL Java_tolvane_management_spi_InheritedChannels_unixChannel(JNIEnv* env,
                                                                                    jclass /*cls*/,
                                                                                    jobject provider,
                                                                                    jint fd) {
  constexpr char label[] = "Java_tolvane_management_spi_InheritedChannels_unixChannel";
  auto trace = [env, &label](const char* message, int level = kLevelFiner) {
    logThroughJavaLogging(env, LOGGER_NAME, level, label, message);
  };
  // Every failed lookup leaves an error pending; it is cleared before the
  // record that reports it, and the caller receives null, never an exception.
  auto fail = [env, &trace](const char* message) -> jobject {
    env->ExceptionClear();
    trace(message, kLevelFine);
    return nullptr;
  };

  if (Classify(fd).outcome != kListeningUnix) {
    return fail("FD is not a listening Unix-domain stream socket -- returning NULL");
  }
  trace("Unix-domain ServerSocket found -- Setting up ServerSocketChannelImpl");
  LocalRef<jclass> channelClass(env, env->FindClass(kChannelClass));
  if (channelClass.ref == nullptr) return fail("channelClass == null, ServerSocketChannel setup failed");
  // The family constructor and the UNIX constant exist from runtime 16 on. Both
  // are looked up at each call, so the library runs on any runtime and fails
  // cleanly before 16.
  LocalRef<jclass> familyClass(env, env->FindClass(kProtocolFamilyClass));
  if (familyClass.ref == nullptr) return fail("StandardProtocolFamily class equals NULL -- failed");
  jfieldID unixField = env->GetStaticFieldID(familyClass.ref, "UNIX", kProtocolFamilySig);
  if (unixField == nullptr) {
    return fail("StandardProtocolFamily.UNIX not found -- this runtime has no Unix-domain channels");
  }
  LocalRef<jobject> family(env, env->GetStaticObjectField(familyClass.ref, unixField));
  // No further lookup while the failed read may have left an error pending.
  jmethodID channelCtor =
      family.ref != nullptr ? env->GetMethodID(channelClass.ref, kConstructor, kFamilyCtorSig) : nullptr;
  if (family.ref == nullptr || channelCtor == nullptr) {
    return fail("ProtocolFamily constructor not found -- this runtime has no Unix-domain channels");
  }
  LocalRef<jclass> fdClass(env, env->FindClass(kFileDescriptorClass));
  jmethodID fdCtor =
      fdClass.ref != nullptr ? env->GetMethodID(fdClass.ref, kConstructor, kFileDescriptorCtorSig) : nullptr;
  if (fdCtor == nullptr) return fail("FileDescriptor constructor method equals NULL -- failed");
  LocalRef<jobject> fdObject(env, env->NewObject(fdClass.ref, fdCtor, fd));
  if (fdObject.ref == nullptr) return fail("Creation of new FileDescriptor failed");
  // bound: the socket has its address already; the channel reads it.
  jobject channel =
      env->NewObject(channelClass.ref, channelCtor, provider, family.ref, fdObject.ref, JNI_TRUE);
  if (channel == nullptr) return fail("channelObject == null, ServerSocketChannel setup failed");
  trace("ServerSocketChannelImpl setup complete");
  return channel;
}
