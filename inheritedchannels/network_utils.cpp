// Construction of the server-socket channel around an inherited descriptor.
//
// Runtimes differ in the constructors of sun.nio.ch.ServerSocketChannelImpl
// and in the fields of java.io.FileDescriptor, so every member is looked up by
// name at each call and the construction adapts to what it finds. A failed
// lookup leaves an error pending in the JVM; it is cleared at once, before the
// trace line that reports it, so that no JNI call runs with an exception
// pending and the Java caller receives null, never an exception.
#include "network_utils.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>

#include "common/jni/java_logging.h"
#include "jni_names.h"
#include "local_ref.h"

namespace {

constexpr char LOGGER_NAME[] = "tolvane.management.spi.NetworkUtils";

// The channel's constructors before runtime 16; from 16 on it has only the
// family one (jni_names.h).
constexpr char kChannelCtorSig[] = "(Ljava/nio/channels/spi/SelectorProvider;Ljava/io/FileDescriptor;)V";
constexpr char kAlternateCtorSig[] = "(Ljava/nio/channels/spi/SelectorProvider;Ljava/io/FileDescriptor;Z)V";

// The extra FileDescriptor fields of some runtimes, in lookup order. They are
// set only when all of them exist: fd2 to -1, the other two to the descriptor.
struct ExtraField {
  const char* name;
  const char* missingMessage;
  bool takesDescriptor;
};
constexpr std::array<ExtraField, 3> kExtraFields{{
    {"fd2", "fd2Field not found -- clearing NoSuchFieldError", false},
    {"boundfd", "boundfdField not found -- clearing NoSuchFieldError", true},
    {"fdinuse", "inuseField not found -- clearing NoSuchFieldError", true},
}};

// Local address family -> constant of java.net.StandardProtocolFamily.
struct ProtocolFamilyName {
  int addressFamily;
  const char* constant;
};
constexpr std::array<ProtocolFamilyName, 2> kProtocolFamilies{{
    {AF_INET, "INET"},
    {AF_INET6, "INET6"},
}};

void Trace(JNIEnv* env, const char* message) {
  constexpr char label[] = "Java_tolvane_management_spi_NetworkUtils_getJavaNioChannelsSocketChannelImplObj";
  logThroughJavaLogging(env, LOGGER_NAME, kLevelFiner, label, message);
}

int LocalAddressFamily(jint fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return AF_UNSPEC;
  return address.ss_family;
}

// StandardProtocolFamily.INET or INET6 for the local address family, or null
// after a trace line saying why.
jobject ProtocolFamilyOf(JNIEnv* env, int localFamily) {
  const char* constant = nullptr;
  for (const ProtocolFamilyName& entry : kProtocolFamilies) {
    if (entry.addressFamily == localFamily) constant = entry.constant;
  }
  if (constant == nullptr) {
    Trace(env, "Local address family is neither INET nor INET6 -- no ProtocolFamily for the Channel");
    return nullptr;
  }
  LocalRef<jclass> familyClass(env, env->FindClass(kProtocolFamilyClass));
  if (familyClass.ref == nullptr) {
    env->ExceptionClear();
    Trace(env, "StandardProtocolFamily class equals NULL -- failed");
    return nullptr;
  }
  jfieldID field = env->GetStaticFieldID(familyClass.ref, constant, kProtocolFamilySig);
  if (field == nullptr) {
    env->ExceptionClear();
    Trace(env, "StandardProtocolFamily constant equals NULL -- failed");
    return nullptr;
  }
  return env->GetStaticObjectField(familyClass.ref, field);
}

// Sets the extra fields when the runtime's FileDescriptor has all of them.
void SetExtraFields(JNIEnv* env, jclass fdClass, jobject fdObject, jint fd) {
  Trace(env, "Looking for Velmor / Windows specific FileDescriptor fields, to set them for IPV4 support");
  std::array<jfieldID, kExtraFields.size()> ids{};
  std::size_t found = 0;
  for (std::size_t i = 0; i < kExtraFields.size(); ++i) {
    ids[i] = env->GetFieldID(fdClass, kExtraFields[i].name, "I");
    if (ids[i] == nullptr) {
      env->ExceptionClear();
      Trace(env, kExtraFields[i].missingMessage);
    } else {
      ++found;
    }
  }
  if (found != kExtraFields.size()) return;
  Trace(env, "Found Velmor / Windows specific FileDescriptor fields : setting up so IPV6 will be ignored");
  for (std::size_t i = 0; i < kExtraFields.size(); ++i) {
    env->SetIntField(fdObject, ids[i], kExtraFields[i].takesDescriptor ? fd : -1);
  }
}

// Tries the constructors in turn. Returns false when no channel could be
// attempted (the reason is traced); otherwise true, with *channel holding the
// new object or null when its constructor failed.
bool ConstructChannel(JNIEnv* env, jclass channelClass, jobject provider, jobject fdObject, int localFamily,
                      jobject* channel) {
  jmethodID ctor = env->GetMethodID(channelClass, kConstructor, kChannelCtorSig);
  if (ctor != nullptr) {
    *channel = env->NewObject(channelClass, ctor, provider, fdObject);
    return true;
  }
  env->ExceptionClear();
  Trace(env, "Creation of new Channel failed - trying alternate constructor");
  ctor = env->GetMethodID(channelClass, kConstructor, kAlternateCtorSig);
  if (ctor != nullptr) {
    *channel = env->NewObject(channelClass, ctor, provider, fdObject, JNI_TRUE);
    return true;
  }
  env->ExceptionClear();
  ctor = env->GetMethodID(channelClass, kConstructor, kFamilyCtorSig);
  if (ctor == nullptr) {
    env->ExceptionClear();
    Trace(env, "Creation of new Channel failed with alternate constructor as well");
    return false;
  }
  Trace(env, "Alternate constructor not found -- creating Channel with ProtocolFamily constructor");
  LocalRef<jobject> family(env, ProtocolFamilyOf(env, localFamily));
  if (family.ref == nullptr) return false;
  // bound: the socket already has its local address, which the channel reads.
  *channel = env->NewObject(channelClass, ctor, provider, family.ref, fdObject, JNI_TRUE);
  return true;
}

}  // namespace

jobject CreateChannelForFamily(JNIEnv* env, jclass channelClass, jobject selectorProvider, jint fd,
                               int localFamily) {
  Trace(env, "Building up FileDescriptor Object and creating Channel");
  LocalRef<jclass> fdClass(env, env->FindClass(kFileDescriptorClass));
  if (fdClass.ref == nullptr) {
    env->ExceptionClear();
    Trace(env, "FileDescriptor class equals NULL -- failed");
    return nullptr;
  }
  // Private in the runtime; JNI does not check access.
  jmethodID fdCtor = env->GetMethodID(fdClass.ref, kConstructor, kFileDescriptorCtorSig);
  if (fdCtor == nullptr) {
    env->ExceptionClear();
    Trace(env, "FileDescriptor constructor method equals NULL -- failed");
    return nullptr;
  }
  LocalRef<jobject> fdObject(env, env->NewObject(fdClass.ref, fdCtor, fd));
  if (channelClass == nullptr || fdObject.ref == nullptr) {
    env->ExceptionClear();
    Trace(env, "Creation of new FileDescriptor failed");
    return nullptr;
  }
  SetExtraFields(env, fdClass.ref, fdObject.ref, fd);

  jobject channel = nullptr;
  if (!ConstructChannel(env, channelClass, selectorProvider, fdObject.ref, localFamily, &channel)) {
    return nullptr;
  }
  // A constructor that threw leaves its exception pending: discard it, the
  // caller is told by the null result.
  if (channel == nullptr) env->ExceptionClear();
  Trace(env, "Creation of new FileDescriptor and Channel complete");
  return channel;
}

jobject getJavaNioChannelsSocketChannelImplObj(JNIEnv* env, jclass channelClass, jobject selectorProvider,
                                               jint fd) {
  return CreateChannelForFamily(env, channelClass, selectorProvider, fd, LocalAddressFamily(fd));
}
