package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static tolvane.management.spi.ProbeRecords.CHECKING;
import static tolvane.management.spi.ProbeRecords.FOUND;
import static tolvane.management.spi.ProbeRecords.INETD;
import static tolvane.management.spi.ProbeRecords.NET_ON_THIS_RUNTIME;
import static tolvane.management.spi.ProbeRecords.SETUP_COMPLETE;
import static tolvane.management.spi.ProbeRecords.UDP;

import java.net.Inet4Address;
import java.net.Inet6Address;
import java.net.InetSocketAddress;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.SelectorProvider;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.function.IntFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.testing.ChannelsHooks;
import tolvane.testing.SocketExchange;

/** The probe on real descriptors of this JVM: which become channels, which are refused, and what is logged. */
class InheritedChannelProbeTest {
    private static final int ENOTSOCK = 88;
    private static final int EBADF = 9;

    @TempDir
    static Path dir;

    @ParameterizedTest(name = "ipv6={0}")
    @ValueSource(booleans = {false, true})
    void listeningSocketBecomesAChannelThatAcceptsAndCarriesBytes(boolean ipv6) throws Exception {
        int fd = ChannelsHooks.tcpListener(ipv6);
        try (ProbeRecords records = new ProbeRecords();
                ServerSocketChannel channel = InheritedChannelsImpl.inheritedServerSocketChannel(fd)) {
            assertNotNull(channel);
            assertEquals(ProbeRecords.implRecords(List.of(CHECKING, FOUND, SETUP_COMPLETE)), records.impl());
            assertEquals(ProbeRecords.netRecords(NET_ON_THIS_RUNTIME), records.net());

            // The channel wraps the inherited descriptor itself, not a copy.
            assertEquals(fd, ChannelsHooks.descriptorOf(ChannelsHooks.channelFileDescriptor(channel)));
            assertSame(SelectorProvider.provider(), channel.provider());
            InetSocketAddress local = (InetSocketAddress) channel.getLocalAddress();
            assertEquals(ChannelsHooks.localPort(fd), local.getPort());
            assertEquals(ipv6 ? Inet6Address.class : Inet4Address.class, local.getAddress().getClass());

            try (SocketChannel client = SocketChannel.open(local); SocketChannel served = channel.accept()) {
                SocketExchange.pingPong(client, served);
            }
        }
        // The channel owns the descriptor now: closing it closes the descriptor.
        assertFalse(ChannelsHooks.isOpen(fd));
    }

    @Test
    void channelWorksNonBlockingWithASelectorOfTheDefaultProvider() throws Exception {
        int fd = ChannelsHooks.tcpListener(false);
        try (ServerSocketChannel channel = InheritedChannelsImpl.inheritedServerSocketChannel(fd);
                Selector selector = Selector.open()) {
            channel.configureBlocking(false);
            assertNull(channel.accept());
            channel.register(selector, SelectionKey.OP_ACCEPT);
            try (SocketChannel client = SocketChannel.open(channel.getLocalAddress())) {
                assertEquals(1, selector.select(10_000));
                try (SocketChannel served = channel.accept()) {
                    assertNotNull(served);
                    served.configureBlocking(true);
                    SocketExchange.pingPong(client, served);
                }
            }
        }
    }

    /** A descriptor the probe refuses: the descriptors to close afterwards, the first one being probed. */
    private record Refused(String name, Opener opener, IntFunction<List<String>> expected) {
        @Override
        public String toString() {
            return name;
        }
    }

    private interface Opener {
        int[] open() throws Exception;
    }

    static Stream<Arguments> refusedDescriptors() {
        IntFunction<List<String>> inetd = fd -> List.of(CHECKING, INETD);
        IntFunction<List<String>> udp = fd -> List.of(CHECKING, UDP);
        IntFunction<List<String>> unix = fd -> List.of(CHECKING, "localAddr family was not recognized");
        return Stream.of(
                new Refused("accepted TCP connection, IPv4 (inetd style)", () -> ChannelsHooks.tcpConnection(false),
                        inetd),
                new Refused("accepted TCP connection, IPv6 (inetd style)", () -> ChannelsHooks.tcpConnection(true),
                        inetd),
                new Refused("unbound TCP socket, IPv4", () -> new int[] {ChannelsHooks.tcpNotListening(false, false)},
                        fd -> notListening(fd)),
                new Refused("unbound TCP socket, IPv6", () -> new int[] {ChannelsHooks.tcpNotListening(true, false)},
                        fd -> notListening(fd)),
                new Refused("bound TCP socket that does not listen, IPv4",
                        () -> new int[] {ChannelsHooks.tcpNotListening(false, true)}, fd -> notListening(fd)),
                new Refused("bound TCP socket that does not listen, IPv6",
                        () -> new int[] {ChannelsHooks.tcpNotListening(true, true)}, fd -> notListening(fd)),
                new Refused("client TCP socket whose peer reset, IPv4",
                        () -> new int[] {ChannelsHooks.tcpResetClient(false)}, fd -> notListening(fd)),
                new Refused("client TCP socket whose peer reset, IPv6",
                        () -> new int[] {ChannelsHooks.tcpResetClient(true)}, fd -> notListening(fd)),
                new Refused("bound UDP socket, IPv4", () -> new int[] {ChannelsHooks.udpSocket(false, false)}, udp),
                new Refused("bound UDP socket, IPv6", () -> new int[] {ChannelsHooks.udpSocket(true, false)}, udp),
                new Refused("connected UDP socket, IPv4", () -> new int[] {ChannelsHooks.udpSocket(false, true)},
                        udp),
                new Refused("connected UDP socket, IPv6", () -> new int[] {ChannelsHooks.udpSocket(true, true)}, udp),
                new Refused("pipe, read end", ChannelsHooks::pipe, fd -> notASocket(fd, ENOTSOCK)),
                new Refused("pipe, write end", () -> reversed(ChannelsHooks.pipe()), fd -> notASocket(fd, ENOTSOCK)),
                new Refused("regular file", () -> new int[] {ChannelsHooks.openFile(regularFile())},
                        fd -> notASocket(fd, ENOTSOCK)),
                new Refused("closed descriptor", () -> new int[] {ChannelsHooks.closedDescriptor()},
                        fd -> notASocket(fd, EBADF)),
                new Refused("negative descriptor", () -> new int[] {-1}, fd -> notASocket(fd, EBADF)),
                new Refused("listening Unix-domain stream socket", () -> new int[] {ChannelsHooks.unixListener()},
                        unix),
                new Refused("connected Unix-domain stream socket",
                        () -> new int[] {ChannelsHooks.unixSocket(ChannelsHooks.SOCK_STREAM)}, unix),
                new Refused("Unix-domain datagram socket",
                        () -> new int[] {ChannelsHooks.unixSocket(ChannelsHooks.SOCK_DGRAM)}, unix),
                new Refused("Unix-domain seqpacket socket",
                        () -> new int[] {ChannelsHooks.unixSocket(ChannelsHooks.SOCK_SEQPACKET)},
                        fd -> List.of(CHECKING, "FD was not a socket, not a STREAM or DGRAM")))
                .map(Arguments::of);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedDescriptors")
    void refusedDescriptorGivesNullAndItsReasonAndStaysOpen(Refused c) throws Exception {
        int[] fds = c.opener().open();
        int fd = fds[0];
        boolean wasOpen = ChannelsHooks.isOpen(fd);
        try (ProbeRecords records = new ProbeRecords()) {
            // A pending exception would be thrown here, on return from the native.
            assertNull(InheritedChannelsImpl.inheritedServerSocketChannel(fd));
            assertEquals(ProbeRecords.implRecords(c.expected().apply(fd)), records.impl());
            assertEquals(List.of(), records.net());
            assertEquals(wasOpen, ChannelsHooks.isOpen(fd), "the probe never closes the descriptor");
        } finally {
            Arrays.stream(fds).filter(ChannelsHooks::isOpen).forEach(ChannelsHooks::close);
        }
    }

    @Test
    void selectorProviderIsPassedToTheChannelUnchanged() throws Exception {
        SelectorProvider own = new OwnProvider();
        int fd = ChannelsHooks.tcpListener(false);
        try (ServerSocketChannel channel = InheritedChannelsImpl.inheritedChannel(own, fd)) {
            assertSame(own, channel.provider());
        }
    }

    /** A provider of our own, so that the one the channel reports is recognisable. */
    private static final class OwnProvider extends SelectorProvider {
        private final SelectorProvider base = SelectorProvider.provider();

        @Override
        public java.nio.channels.DatagramChannel openDatagramChannel() throws java.io.IOException {
            return base.openDatagramChannel();
        }

        @Override
        public java.nio.channels.DatagramChannel openDatagramChannel(java.net.ProtocolFamily family)
                throws java.io.IOException {
            return base.openDatagramChannel(family);
        }

        @Override
        public java.nio.channels.Pipe openPipe() throws java.io.IOException {
            return base.openPipe();
        }

        @Override
        public java.nio.channels.spi.AbstractSelector openSelector() throws java.io.IOException {
            return base.openSelector();
        }

        @Override
        public ServerSocketChannel openServerSocketChannel() throws java.io.IOException {
            return base.openServerSocketChannel();
        }

        @Override
        public SocketChannel openSocketChannel() throws java.io.IOException {
            return base.openSocketChannel();
        }
    }

    /** A stream socket without a peer that does not listen: its own record, at FINE, with the local port. */
    private static List<String> notListening(int fd) {
        return List.of(CHECKING, ProbeRecords.notListening(fd, ChannelsHooks.localPort(fd)));
    }

    private static List<String> notASocket(int fd, int errno) {
        String failed = "getsockopt for socket " + fd + " failed with return code -1, wsaerror code " + errno;
        return List.of(CHECKING, failed, "Using fd directly as a socket failed.  Attempting secondary method.",
                failed, "Using alternative method also failed.");
    }

    private static int[] reversed(int[] pair) {
        return new int[] {pair[1], pair[0]};
    }

    private static String regularFile() throws Exception {
        Path file = dir.resolve("regular.txt");
        Files.writeString(file, "not a socket");
        return file.toString();
    }
}
