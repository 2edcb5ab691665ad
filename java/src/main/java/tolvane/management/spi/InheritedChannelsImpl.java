package tolvane.management.spi;

import java.nio.channels.ServerSocketChannel;
import java.nio.channels.spi.SelectorProvider;
import tolvane.management.nativ.process.NativeLibraries;

/**
 * Takes over a listening TCP socket that the server inherited from the process
 * that started it, for instance a service manager's socket activation or a
 * supervisor that keeps the port open across restarts.
 *
 * <p>Only a listening IPv4 or IPv6 TCP socket becomes a channel. An accepted
 * connection (inetd style), a datagram socket, any other kind of descriptor and
 * any failure give {@code null}; the reason is logged to the loggers
 * {@code tolvane.management.spi.InheritedChannelsImpl} and
 * {@code tolvane.management.spi.NetworkUtils} (levels FINER, and FINE for a
 * failure to set up the channel). No exception is thrown.
 *
 * <p>The descriptor is neither duplicated nor closed by the probe. A returned
 * channel refers to the descriptor itself: closing the channel closes it.
 */
public final class InheritedChannelsImpl {
    static {
        NativeLibraries.loadInheritedChannels();
    }

    private InheritedChannelsImpl() {}

    /**
     * Returns a server-socket channel for the listening socket on {@code fd},
     * or {@code null} when the descriptor is no listening TCP socket.
     *
     * @param fd the inherited descriptor, e.g. 3 for the first socket of
     *           systemd-style socket activation
     * @return the channel, or null
     */
    public static ServerSocketChannel inheritedServerSocketChannel(int fd) {
        return inheritedChannel(SelectorProvider.provider(), fd);
    }

    /**
     * Builds a {@code sun.nio.ch.ServerSocketChannelImpl} of {@code provider}
     * around {@code fd}, or returns null.
     */
    static native ServerSocketChannel inheritedChannel(SelectorProvider provider, int fd);
}
