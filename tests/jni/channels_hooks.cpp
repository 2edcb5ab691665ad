// Test-only natives of tolvane.testing.ChannelsHooks: make real descriptors of
// every kind the probe tells apart, and reach the channel construction and the
// fields of the objects it builds. Never shipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <jni.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inheritedchannels/network_utils.h"

namespace {

// A descriptor number far above what the JVM hands out, so that a closed one
// is not reused by another thread while a test looks at it.
constexpr int kHighDescriptor = 15000;

void ThrowIo(JNIEnv* env, const char* what) {
  jclass cls = env->FindClass("java/io/IOException");
  if (cls != nullptr) env->ThrowNew(cls, what);
}

socklen_t LoopbackAddress(bool ipv6, sockaddr_storage* address, uint16_t port) {
  *address = sockaddr_storage{};
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

// A socket bound to an ephemeral loopback port, or -1 with IOException thrown.
int BoundSocket(JNIEnv* env, bool ipv6, int type) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ThrowIo(env, "socket");
    return -1;
  }
  sockaddr_storage address;
  const socklen_t length = LoopbackAddress(ipv6, &address, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    ThrowIo(env, "bind");
    return -1;
  }
  return fd;
}

jintArray IntArray(JNIEnv* env, jint a, jint b) {
  jintArray out = env->NewIntArray(2);
  if (out == nullptr) return nullptr;
  const jint values[2] = {a, b};
  env->SetIntArrayRegion(out, 0, 2, values);
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_tcpListener(JNIEnv* env, jclass, jboolean ipv6) {
  const int fd = BoundSocket(env, ipv6 == JNI_TRUE, SOCK_STREAM);
  if (fd >= 0 && listen(fd, 8) != 0) {
    close(fd);
    ThrowIo(env, "listen");
    return -1;
  }
  return fd;
}

// {accepted connection, client end}; the listener is closed again.
JNIEXPORT jintArray JNICALL Java_tolvane_testing_ChannelsHooks_tcpConnection(JNIEnv* env, jclass,
                                                                             jboolean ipv6) {
  const int listener = Java_tolvane_testing_ChannelsHooks_tcpListener(env, nullptr, ipv6);
  if (listener < 0) return nullptr;
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (client >= 0) close(client);
    close(listener);
    ThrowIo(env, "connect");
    return nullptr;
  }
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (accepted < 0) {
    close(client);
    ThrowIo(env, "accept");
    return nullptr;
  }
  return IntArray(env, accepted, client);
}

// A TCP socket that never listens: unbound, or bound to an ephemeral
// loopback port.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_tcpNotListening(JNIEnv* env, jclass, jboolean ipv6,
                                                                          jboolean bound) {
  if (bound == JNI_TRUE) return BoundSocket(env, ipv6 == JNI_TRUE, SOCK_STREAM);
  const int fd = socket(ipv6 == JNI_TRUE ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowIo(env, "socket");
  return fd;
}

// The client end of a loopback connection that its peer reset (an accepted
// end closed with a zero linger time sends RST). Returns once the reset has
// arrived, so that the socket has no peer any more.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_tcpResetClient(JNIEnv* env, jclass, jboolean ipv6) {
  jintArray pair = Java_tolvane_testing_ChannelsHooks_tcpConnection(env, nullptr, ipv6);
  if (pair == nullptr) return -1;
  jint ends[2];
  env->GetIntArrayRegion(pair, 0, 2, ends);
  env->DeleteLocalRef(pair);
  const linger abort{1, 0};
  setsockopt(ends[0], SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(ends[0]);
  pollfd ready{ends[1], POLLIN, 0};
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  // The reset travels through the loopback device asynchronously.
  for (int i = 0; i < 1000 && getpeername(ends[1], reinterpret_cast<sockaddr*>(&peer), &length) == 0; ++i) {
    poll(&ready, 1, 10);
    length = sizeof(peer);
  }
  if (getpeername(ends[1], reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    close(ends[1]);
    ThrowIo(env, "the peer's reset did not arrive");
    return -1;
  }
  return ends[1];
}

JNIEXPORT void JNICALL Java_tolvane_testing_ChannelsHooks_setCloseOnExec(JNIEnv*, jclass, jint fd,
                                                                         jboolean on) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags != -1) fcntl(fd, F_SETFD, on == JNI_TRUE ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}

// Whether the descriptor is closed when the process executes a program.
JNIEXPORT jboolean JNICALL Java_tolvane_testing_ChannelsHooks_isCloseOnExec(JNIEnv*, jclass, jint fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0 ? JNI_TRUE : JNI_FALSE;
}

// A UDP socket bound to loopback; connected to its own address when asked.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_udpSocket(JNIEnv* env, jclass, jboolean ipv6,
                                                                    jboolean connected) {
  const int fd = BoundSocket(env, ipv6 == JNI_TRUE, SOCK_DGRAM);
  if (fd < 0 || connected != JNI_TRUE) return fd;
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    ThrowIo(env, "connect");
    return -1;
  }
  return fd;
}

// A Unix-domain socket of the given type (SOCK_STREAM 1, SOCK_SEQPACKET 5),
// listening when it is a stream socket.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_unixSocket(JNIEnv* env, jclass, jint type) {
  int pair[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
    ThrowIo(env, "socketpair");
    return -1;
  }
  close(pair[1]);
  return pair[0];
}

JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_unixListener(JNIEnv* env, jclass) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Autobind (binding the family alone: the kernel picks an abstract name)
  // needs no file.
  const sa_family_t family = AF_UNIX;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&family), sizeof(family)) != 0 ||
      listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    ThrowIo(env, "unix listen");
    return -1;
  }
  return fd;
}

// A Unix-domain stream socket listening at a path.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_unixListenerAt(JNIEnv* env, jclass, jstring path) {
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, chars, sizeof(address.sun_path) - 1);
  env->ReleaseStringUTFChars(path, chars);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    ThrowIo(env, "unix listen");
    return -1;
  }
  return fd;
}

// {read end, write end}
JNIEXPORT jintArray JNICALL Java_tolvane_testing_ChannelsHooks_pipe(JNIEnv* env, jclass) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ThrowIo(env, "pipe");
    return nullptr;
  }
  return IntArray(env, ends[0], ends[1]);
}

JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_openFile(JNIEnv* env, jclass, jstring path) {
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return -1;
  const int fd = open(chars, O_RDONLY | O_CLOEXEC);
  env->ReleaseStringUTFChars(path, chars);
  if (fd < 0) ThrowIo(env, "open");
  return fd;
}

// The number of a descriptor that is not open.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_closedDescriptor(JNIEnv* env, jclass) {
  const int fd = fcntl(0, F_DUPFD_CLOEXEC, kHighDescriptor);
  if (fd < 0) {
    ThrowIo(env, "dup");
    return -1;
  }
  close(fd);
  return fd;
}

JNIEXPORT jboolean JNICALL Java_tolvane_testing_ChannelsHooks_isOpen(JNIEnv*, jclass, jint fd) {
  return fcntl(fd, F_GETFD) != -1 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_tolvane_testing_ChannelsHooks_close(JNIEnv*, jclass, jint fd) { close(fd); }

// Puts the socket on descriptor number 'to' (replacing what was there) and
// closes 'from'.
JNIEXPORT void JNICALL Java_tolvane_testing_ChannelsHooks_moveTo(JNIEnv* env, jclass, jint from, jint to) {
  if (from == to) return;
  if (dup3(from, to, O_CLOEXEC) < 0) ThrowIo(env, "dup3");
  close(from);
}

JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_localPort(JNIEnv*, jclass, jint fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The channel construction of libinheritedchannels, with any class.
JNIEXPORT jobject JNICALL Java_tolvane_testing_ChannelsHooks_construct(JNIEnv* env, jclass,
                                                                       jclass channelClass, jobject provider,
                                                                       jint fd) {
  return getJavaNioChannelsSocketChannelImplObj(env, channelClass, provider, fd);
}

// An int field of any object, private or not; 'missing' when it does not exist.
JNIEXPORT jint JNICALL Java_tolvane_testing_ChannelsHooks_intField(JNIEnv* env, jclass, jobject object,
                                                                   jstring name, jint missing) {
  const char* chars = env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) return missing;
  jclass cls = env->GetObjectClass(object);
  jfieldID field = env->GetFieldID(cls, chars, "I");
  env->ReleaseStringUTFChars(name, chars);
  env->DeleteLocalRef(cls);
  if (field == nullptr) {
    env->ExceptionClear();
    return missing;
  }
  return env->GetIntField(object, field);
}

// The FileDescriptor that a runtime channel object holds in its field "fd".
JNIEXPORT jobject JNICALL Java_tolvane_testing_ChannelsHooks_channelFileDescriptor(JNIEnv* env, jclass,
                                                                                   jobject channel) {
  jclass cls = env->GetObjectClass(channel);
  jfieldID field = env->GetFieldID(cls, "fd", "Ljava/io/FileDescriptor;");
  env->DeleteLocalRef(cls);
  if (field == nullptr) return nullptr;  // NoSuchFieldError reaches the caller
  return env->GetObjectField(channel, field);
}

}  // extern "C"
