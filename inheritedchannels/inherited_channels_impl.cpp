// The probe of an inherited descriptor: is it a listening TCP socket that the
// server can take over as a ServerSocketChannel?
//
// A launcher may hand the server anything on a descriptor: a listening socket
// (socket activation, a supervisor keeping the port across restarts), an
// accepted connection (inetd style), a datagram socket, a stream socket that
// does not listen, or something that is no socket at all. Only the first
// becomes a channel; every other case gives null. Each decision is logged,
// since a null channel is otherwise silent.
// The descriptor is never closed here, whatever the outcome.
#include <arpa/inet.h>
#include <jni.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/export.h"
#include "common/jni/java_logging.h"
#include "jni_names.h"
#include "network_utils.h"

namespace {

constexpr char LOGGER_NAME[] = "tolvane.management.spi.InheritedChannelsImpl";
constexpr std::size_t kMessageSize = 1024;

// Both address buffers hold 128 bytes, the size of any socket address.
static_assert(sizeof(sockaddr_storage) == 128);

// The address families accepted for either end, with the only length each
// may have.
struct AddressShape {
  int family;
  socklen_t length;
};
constexpr std::array<AddressShape, 2> kAddressShapes{{
    {AF_INET6, sizeof(sockaddr_in6)},
    {AF_INET, sizeof(sockaddr_in)},
}};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);

enum class AddressCheck { kOk, kUnknownFamily, kWrongLength };

AddressCheck CheckAddress(const sockaddr_storage& address, socklen_t length) {
  for (const AddressShape& shape : kAddressShapes) {
    if (address.ss_family == shape.family) {
      return length == shape.length ? AddressCheck::kOk : AddressCheck::kWrongLength;
    }
  }
  return AddressCheck::kUnknownFamily;
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
  return reinterpret_cast<const sockaddr_in&>(address).sin_port;
}

// True when the socket accepts connections. A socket whose option cannot be
// read counts as not listening.
bool IsListening(int fd) {
  int listening = 0;
  socklen_t length = sizeof(listening);
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

}  // namespace

NP_EXPORT int32_t getSocketErrorCode() { return errno; }

// Where another platform keeps a second handle for the same socket, Linux has
// only the descriptor itself: the retry repeats the first attempt.
NP_EXPORT jint getSocketFDAlternative(JNIEnv* /*env*/, jint fd) { return fd; }

NP_EXPORT jobject JNICALL Java_tolvane_management_spi_InheritedChannelsImpl_inheritedChannel(JNIEnv* env,
                                                                                             jclass /*cls*/,
                                                                                             jobject provider,
                                                                                             jint fd) {
  constexpr char label[] = "Java_tolvane_management_spi_InheritedChannelsImpl_inheritedChannel";
  auto trace = [env, &label](const char* message, int level = kLevelFiner) {
    logThroughJavaLogging(env, LOGGER_NAME, level, label, message);
  };
  char message[kMessageSize];
  // errno is read at once: the trace line in between would overwrite it.
  auto traceGetsockoptFailure = [&](int rc, int err) {
    snprintf(message, sizeof(message),
             "getsockopt for socket %d failed with return code %d, wsaerror code %d", fd, rc, err);
    trace(message);
  };

  trace("Checking to see if passed in FD is a ServerSocket");
  int type = 0;
  socklen_t optionLength = sizeof(type);
  int rc = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optionLength);
  if (rc != 0) {
    traceGetsockoptFailure(rc, getSocketErrorCode());
    trace("Using fd directly as a socket failed.  Attempting secondary method.");
    fd = getSocketFDAlternative(env, fd);
    rc = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &optionLength);
    if (rc != 0) {
      traceGetsockoptFailure(rc, getSocketErrorCode());
      trace("Using alternative method also failed.");
      return nullptr;
    }
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    trace("FD was not a socket, not a STREAM or DGRAM");
    return nullptr;
  }

  sockaddr_storage local{};
  sockaddr_storage peer{};
  // One length serves both calls: getpeername gets what getsockname left.
  socklen_t addressLength = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &addressLength) != 0) {
    trace("getsockname did not return 0");
    return nullptr;
  }
  switch (CheckAddress(local, addressLength)) {
    case AddressCheck::kUnknownFamily:
      trace("localAddr family was not recognized");
      return nullptr;
    case AddressCheck::kWrongLength:
      trace("localAddr length was not the right size, returning null");
      return nullptr;
    case AddressCheck::kOk:
      break;
  }
  const bool hasPeer = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &addressLength) == 0;
  if (hasPeer) {
    switch (CheckAddress(peer, addressLength)) {
      case AddressCheck::kUnknownFamily:
        trace("remoteAddr family was not recognized");
        return nullptr;
      case AddressCheck::kWrongLength:
        trace("remoteAddr length was not the right size, returning null");
        return nullptr;
      case AddressCheck::kOk:
        break;
    }
  }

  if (type == SOCK_DGRAM) {
    trace(
        "Tolvane InheritedChannels does not support UDP datagram connections (inetd style) -- returning "
        "NULL");
    return nullptr;
  }
  if (hasPeer) {
    if (PortOf(peer) != 0) {
      trace(
          "Tolvane InheritedChannels does not support already created sockets (inetd style) -- returning "
          "NULL");
    }
    return nullptr;
  }

  // A stream socket without a peer is not yet a listening one: it may be
  // unbound, bound but never put to listen, or a client whose connection was
  // reset (a reset socket has no peer any more). A channel around any of these
  // would fail its first accept(), so the kernel's own word decides.
  if (!IsListening(fd)) {
    snprintf(message, sizeof(message),
             "Tolvane InheritedChannels does not support a stream socket that is not listening (fd %d, local "
             "port %u) -- returning NULL",
             fd, static_cast<unsigned>(ntohs(PortOf(local))));
    trace(message, kLevelFine);
    return nullptr;
  }
  trace("ServerSocket found -- Setting up ServerSocketChannelImpl");
  jclass channelClass = env->FindClass(kChannelClass);
  if (channelClass == nullptr) {
    env->ExceptionClear();
    trace("channelClass == null, ServerSocketChannel setup failed", kLevelFine);
    return nullptr;
  }
  jobject channel = CreateChannelForFamily(env, channelClass, provider, fd, local.ss_family);
  env->DeleteLocalRef(channelClass);
  if (channel == nullptr) {
    trace("channelObject == null, ServerSocketChannel setup failed", kLevelFine);
    return nullptr;
  }
  trace("ServerSocketChannelImpl setup complete");
  return channel;
}
