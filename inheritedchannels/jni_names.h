// The names and signatures of the runtime's classes and members that this
// library looks up (at every use) to build a channel around a descriptor.
#pragma once

inline constexpr char kChannelClass[] = "sun/nio/ch/ServerSocketChannelImpl";
inline constexpr char kFileDescriptorClass[] = "java/io/FileDescriptor";
inline constexpr char kConstructor[] = "<init>";
inline constexpr char kFileDescriptorCtorSig[] = "(I)V";
// Runtimes from 16 on build a channel of any family with this constructor,
// which also wants the protocol family of the socket.
inline constexpr char kFamilyCtorSig[] =
    "(Ljava/nio/channels/spi/SelectorProvider;Ljava/net/ProtocolFamily;Ljava/io/FileDescriptor;Z)V";
inline constexpr char kProtocolFamilyClass[] = "java/net/StandardProtocolFamily";
inline constexpr char kProtocolFamilySig[] = "Ljava/net/StandardProtocolFamily;";
