package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.SelectorProvider;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.logging.LogRecord;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.management.spi.InheritedChannels.Outcome;
import tolvane.testing.ChannelsHooks;
import tolvane.testing.RecordingHandler;
import tolvane.testing.SocketExchange;

/**
 * What the activation natives make of real descriptors of this JVM: each
 * kind's classification, close-on-exec set on every one, the Unix-domain
 * channel, and one channel per descriptor from the single-descriptor entry.
 */
class ListenerDescriptorTest {
    private static final int AF_INET = 2;
    private static final int AF_INET6 = 10;
    private static final int AF_UNIX = 1;
    private static final int EBADF = 9;
    private static final int ENOTSOCK = 88;

    @TempDir
    static Path dir;

    private interface Opener {
        int[] open() throws Exception;
    }

    static Stream<Arguments> descriptors() {
        return Stream.of(
                Arguments.of("listening TCP, IPv4", (Opener) () -> new int[] {ChannelsHooks.tcpListener(false)},
                        Outcome.LISTENING_TCP, AF_INET),
                Arguments.of("listening TCP, IPv6", (Opener) () -> new int[] {ChannelsHooks.tcpListener(true)},
                        Outcome.LISTENING_TCP, AF_INET6),
                Arguments.of("listening Unix-domain", (Opener) () -> new int[] {ChannelsHooks.unixListener()},
                        Outcome.LISTENING_UNIX, 0),
                Arguments.of("unbound TCP", (Opener) () -> new int[] {ChannelsHooks.tcpNotListening(false, false)},
                        Outcome.NOT_LISTENING, AF_INET),
                Arguments.of("bound TCP, not listening",
                        (Opener) () -> new int[] {ChannelsHooks.tcpNotListening(true, true)}, Outcome.NOT_LISTENING,
                        AF_INET6),
                Arguments.of("accepted TCP connection", (Opener) () -> ChannelsHooks.tcpConnection(false),
                        Outcome.NOT_LISTENING, AF_INET),
                Arguments.of("TCP client whose peer reset", (Opener) () -> new int[] {ChannelsHooks.tcpResetClient(false)},
                        Outcome.NOT_LISTENING, AF_INET),
                Arguments.of("connected Unix-domain stream",
                        (Opener) () -> new int[] {ChannelsHooks.unixSocket(ChannelsHooks.SOCK_STREAM)},
                        Outcome.NOT_LISTENING, AF_UNIX),
                Arguments.of("UDP", (Opener) () -> new int[] {ChannelsHooks.udpSocket(false, false)},
                        Outcome.NOT_STREAM, ChannelsHooks.SOCK_DGRAM),
                Arguments.of("Unix-domain seqpacket",
                        (Opener) () -> new int[] {ChannelsHooks.unixSocket(ChannelsHooks.SOCK_SEQPACKET)},
                        Outcome.NOT_STREAM, ChannelsHooks.SOCK_SEQPACKET),
                Arguments.of("pipe", (Opener) ChannelsHooks::pipe, Outcome.NOT_A_SOCKET, ENOTSOCK),
                Arguments.of("closed descriptor", (Opener) () -> new int[] {ChannelsHooks.closedDescriptor()},
                        Outcome.NOT_OPEN, EBADF));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("descriptors")
    void eachKindIsClassifiedAndMadeCloseOnExec(String name, Opener opener, Outcome outcome, int detail)
            throws Exception {
        int[] fds = opener.open();
        int fd = fds[0];
        try {
            ChannelsHooks.setCloseOnExec(fd, false);
            int[] kind = InheritedChannels.takeDescriptor(fd);
            assertEquals(List.of(outcome, detail), List.of(Outcome.values()[kind[0]], kind[1]));
            if (outcome != Outcome.NOT_OPEN) {
                assertTrue(ChannelsHooks.isCloseOnExec(fd));
                assertTrue(ChannelsHooks.isOpen(fd), "taking a descriptor never closes it");
            }
        } finally {
            Arrays.stream(fds).filter(ChannelsHooks::isOpen).forEach(ChannelsHooks::close);
        }
    }

    @Test
    void unixDomainListenerBecomesAUnixChannelThatAcceptsAndCarriesBytes() throws Exception {
        Path path = dir.resolve("listener.sock");
        int fd = ChannelsHooks.unixListenerAt(path.toString());
        try (RecordingHandler records = new RecordingHandler(InheritedChannels.LOGGER_NAME);
                ServerSocketChannel channel = InheritedChannels.unixChannel(SelectorProvider.provider(), fd)) {
            assertNotNull(channel);
            assertEquals(List.of("Unix-domain ServerSocket found -- Setting up ServerSocketChannelImpl",
                    "ServerSocketChannelImpl setup complete"), records.messages());
            assertEquals(fd, ChannelsHooks.descriptorOf(ChannelsHooks.channelFileDescriptor(channel)));
            assertEquals(UnixDomainSocketAddress.of(path), channel.getLocalAddress());
            try (SocketChannel client = SocketChannel.open(StandardProtocolFamily.UNIX)) {
                client.connect(UnixDomainSocketAddress.of(path));
                try (SocketChannel served = channel.accept()) {
                    assertInstanceOf(UnixDomainSocketAddress.class, served.getRemoteAddress());
                    SocketExchange.pingPong(client, served);
                }
            }
        }
        assertFalse(ChannelsHooks.isOpen(fd), "the channel owns the descriptor");
    }

    @Test
    void unixChannelRefusesWhatIsNotAListeningUnixSocket() throws Exception {
        int fd = ChannelsHooks.tcpListener(false);
        try (RecordingHandler records = new RecordingHandler(InheritedChannels.LOGGER_NAME)) {
            assertNull(InheritedChannels.unixChannel(SelectorProvider.provider(), fd));
            List<LogRecord> r = records.records();
            assertEquals(1, r.size());
            assertEquals("FD is not a listening Unix-domain stream socket -- returning NULL", r.get(0).getMessage());
            assertEquals(500, r.get(0).getLevel().intValue());
            assertTrue(ChannelsHooks.isOpen(fd));
        } finally {
            ChannelsHooks.close(fd);
        }
    }

    @Test
    void singleDescriptorEntryGivesOneChannelPerDescriptor() throws Exception {
        int fd = ChannelsHooks.tcpListener(false);
        ServerSocketChannel first = InheritedChannelsImpl.inheritedServerSocketChannel(fd);
        try (ProbeRecords records = new ProbeRecords()) {
            assertSame(first, InheritedChannelsImpl.inheritedServerSocketChannel(fd));
            assertEquals(List.of(), records.net(), "no second construction");
        }
        first.close();
        // A closed channel's number, given to a new listener, is probed afresh.
        ChannelsHooks.moveTo(ChannelsHooks.tcpListener(false), fd);
        ServerSocketChannel second = InheritedChannelsImpl.inheritedServerSocketChannel(fd);
        assertNotSame(first, second);
        // So is a number that was given to another socket behind an open channel's back. (The
        // stale channel is never closed here: it would close the number under the new one.)
        ChannelsHooks.moveTo(ChannelsHooks.tcpListener(true), fd);
        try (ServerSocketChannel third = InheritedChannelsImpl.inheritedServerSocketChannel(fd)) {
            assertNotSame(second, third);
            assertEquals(ChannelsHooks.localPort(fd), ((java.net.InetSocketAddress) third.getLocalAddress()).getPort());
            assertInstanceOf(java.net.Inet6Address.class, ((java.net.InetSocketAddress) third.getLocalAddress())
                    .getAddress());
        }
    }
}
