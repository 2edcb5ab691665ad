package tolvane.management.spi;

import java.io.IOException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.spi.SelectorProvider;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;
import java.util.Objects;
import java.util.logging.Level;
import java.util.logging.Logger;
import tolvane.management.nativ.process.NativeLibraries;

/**
 * Takes over a listening TCP socket that the server inherited from the process
 * that started it, for instance a service manager's socket activation or a
 * supervisor that keeps the port open across restarts.
 *
 * <p>Only a listening IPv4 or IPv6 TCP socket becomes a channel. An accepted
 * connection (inetd style), a stream socket that does not listen (unbound,
 * bound only, or a client whose peer reset it), a datagram socket, any other
 * kind of descriptor and any failure give {@code null}; the reason is logged to the loggers
 * {@code tolvane.management.spi.InheritedChannelsImpl} and
 * {@code tolvane.management.spi.NetworkUtils} (levels FINER, and FINE for a
 * failure to set up the channel). No exception is thrown.
 *
 * <p>The descriptor is neither duplicated nor closed by the probe. A returned
 * channel refers to the descriptor itself: closing the channel closes it.
 *
 * <p>A server started with several listeners described by the environment
 * ({@code LISTEN_FDS} and its companions) takes them all, TCP and Unix-domain,
 * with {@link InheritedChannels#fromEnvironment()}.
 */
public final class InheritedChannelsImpl {
    static {
        NativeLibraries.loadInheritedChannels();
    }

    /**
     * The channels handed out, by descriptor. A second channel over a
     * descriptor would be a trap: closing either closes the number under the
     * other, which then works on whatever the number is given to next.
     */
    private static final Map<Integer, Held> TAKEN = new HashMap<>();

    /**
     * A channel handed out and what its descriptor was then ("socket:[inode]"
     * as /proc shows it): a number that was closed behind the channel's back
     * and given to another socket is not the channel's any more.
     */
    private record Held(ServerSocketChannel channel, String identity) {
        boolean holds(int fd) {
            return channel.isOpen() && Objects.equals(identity, InheritedChannelsImpl.identity(fd));
        }
    }

    private InheritedChannelsImpl() {}

    /**
     * Returns a server-socket channel for the listening socket on {@code fd},
     * or {@code null} when the descriptor is no listening TCP socket.
     *
     * <p>There is one channel per descriptor: while the channel this method
     * (or {@link InheritedChannels#fromEnvironment()}) returned for {@code fd}
     * is open, every further call returns that same object without probing
     * the descriptor again. Once it is closed, the number may belong to a new
     * socket, which is probed afresh.
     *
     * @param fd the inherited descriptor, e.g. 3 for the first socket of
     *           systemd-style socket activation
     * @return the channel, or null
     */
    public static ServerSocketChannel inheritedServerSocketChannel(int fd) {
        synchronized (TAKEN) {
            Held held = TAKEN.get(fd);
            if (held != null && held.holds(fd)) {
                Logger.getLogger(InheritedChannelsImpl.class.getName()).logp(Level.FINER,
                        InheritedChannelsImpl.class.getName(), "inheritedServerSocketChannel",
                        "FD " + fd + " is held by an open channel already -- returning that channel");
                return held.channel();
            }
            TAKEN.values().removeIf(h -> !h.channel().isOpen());
            TAKEN.remove(fd);
            ServerSocketChannel channel = inheritedChannel(SelectorProvider.provider(), fd);
            if (channel != null) {
                TAKEN.put(fd, new Held(channel, identity(fd)));
            }
            return channel;
        }
    }

    /** What the descriptor refers to, or null where /proc cannot tell. */
    private static String identity(int fd) {
        try {
            return Files.readSymbolicLink(Path.of("/proc/self/fd/" + fd)).toString();
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /**
     * Builds a {@code sun.nio.ch.ServerSocketChannelImpl} of {@code provider}
     * around {@code fd}, or returns null.
     */
    static native ServerSocketChannel inheritedChannel(SelectorProvider provider, int fd);
}
