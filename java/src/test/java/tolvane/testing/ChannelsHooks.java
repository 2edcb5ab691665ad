package tolvane.testing;

import java.io.FileDescriptor;
import java.nio.channels.spi.SelectorProvider;
import tolvane.management.nativ.process.NativeLibraries;

/**
 * Test-only natives (tests/jni/channels_hooks.cpp): real descriptors of every
 * kind an inherited descriptor may be, and direct access to the channel
 * construction of libinheritedchannels and to the objects it builds.
 */
public final class ChannelsHooks {
    public static final int SOCK_STREAM = 1;
    public static final int SOCK_DGRAM = 2;
    public static final int SOCK_SEQPACKET = 5;

    static {
        NativeLibraries.loadNativeProcess();
        NativeLibraries.loadInheritedChannels();
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private ChannelsHooks() {}

    /** A TCP socket listening on an ephemeral loopback port. */
    public static native int tcpListener(boolean ipv6);

    /** {accepted connection, client end} of a loopback TCP connection. */
    public static native int[] tcpConnection(boolean ipv6);

    /** A TCP socket that does not listen: unbound, or bound to an ephemeral loopback port. */
    public static native int tcpNotListening(boolean ipv6, boolean bound);

    /** The client end of a loopback TCP connection whose peer reset it; it has no peer any more. */
    public static native int tcpResetClient(boolean ipv6);

    public static native boolean isCloseOnExec(int fd);

    public static native void setCloseOnExec(int fd, boolean on);

    /** A Unix-domain stream socket listening at {@code path}. */
    public static native int unixListenerAt(String path);

    public static native int udpSocket(boolean ipv6, boolean connected);

    /** One end of a Unix-domain socket pair of the given type. */
    public static native int unixSocket(int type);

    /** A listening Unix-domain stream socket (abstract, autobound name). */
    public static native int unixListener();

    /** {read end, write end} */
    public static native int[] pipe();

    public static native int openFile(String path);

    /** The number of a descriptor that is not open. */
    public static native int closedDescriptor();

    public static native boolean isOpen(int fd);

    public static native void close(int fd);

    /** Puts the descriptor {@code from} on number {@code to}, replacing what was there, and closes {@code from}. */
    public static native void moveTo(int from, int to);

    public static native int localPort(int fd);

    /** getJavaNioChannelsSocketChannelImplObj with any class in place of the runtime's channel class. */
    public static native Object construct(Class<?> channelClass, SelectorProvider provider, int fd);

    /** An int field of any object, or {@code missing} when the class has no such field. */
    public static native int intField(Object object, String name, int missing);

    /** The FileDescriptor of a runtime channel (its field "fd"). */
    public static native FileDescriptor channelFileDescriptor(Object channel);

    /** The descriptor number a FileDescriptor refers to. */
    public static int descriptorOf(FileDescriptor fd) {
        return intField(fd, "fd", -1);
    }
}
