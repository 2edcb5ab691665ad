// Wrapping an inherited listening socket in the runtime's own Java objects: a
// java.io.FileDescriptor and the server-socket channel class around it.
#pragma once

#include <jni.h>

#include "common/export.h"

// Builds the channel for the descriptor, or gives null. The descriptor is
// neither duplicated nor closed; on success the channel refers to it.
NP_EXPORT jobject getJavaNioChannelsSocketChannelImplObj(JNIEnv* env, jclass channelClass,
                                                         jobject selectorProvider, jint fd);

// The same construction for a caller that already knows the address family of
// the descriptor's local address (AF_INET or AF_INET6): current runtimes build
// the channel with the matching java.net.StandardProtocolFamily.
extern "C" NP_HIDDEN jobject CreateChannelForFamily(JNIEnv* env, jclass channelClass,
                                                    jobject selectorProvider, jint fd, int localFamily);
