package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tolvane.management.spi.ProbeRecords.ALTERNATE_MISSING;
import static tolvane.management.spi.ProbeRecords.BUILDING;
import static tolvane.management.spi.ProbeRecords.CONSTRUCTED;
import static tolvane.management.spi.ProbeRecords.TRY_ALTERNATE;
import static tolvane.management.spi.ProbeRecords.TRY_FAMILY;

import java.io.FileDescriptor;
import java.io.IOException;
import java.net.ProtocolFamily;
import java.net.StandardProtocolFamily;
import java.nio.channels.spi.SelectorProvider;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.testing.ChannelsHooks;

/**
 * getJavaNioChannelsSocketChannelImplObj with classes of our own in place of
 * the runtime's channel class, one for each constructor shape a runtime may
 * have, so that every branch of the constructor choice is seen on this JDK.
 */
class ChannelConstructionTest {
    private static final SelectorProvider PROVIDER = SelectorProvider.provider();

    /** What a stand-in's constructor received. */
    abstract static class StandIn {
        final String constructor;
        final SelectorProvider provider;
        final ProtocolFamily family;
        final FileDescriptor fd;
        final Boolean flag;

        StandIn(String constructor, SelectorProvider provider, ProtocolFamily family, FileDescriptor fd,
                Boolean flag) {
            this.constructor = constructor;
            this.provider = provider;
            this.family = family;
            this.fd = fd;
            this.flag = flag;
        }
    }

    static final class TwoArgs extends StandIn {
        TwoArgs(SelectorProvider p, FileDescriptor fd) {
            super("(provider, fd)", p, null, fd, null);
        }
    }

    static final class Alternate extends StandIn {
        Alternate(SelectorProvider p, FileDescriptor fd, boolean b) {
            super("(provider, fd, boolean)", p, null, fd, b);
        }
    }

    static final class WithFamily extends StandIn {
        WithFamily(SelectorProvider p, ProtocolFamily f, FileDescriptor fd, boolean b) {
            super("(provider, family, fd, boolean)", p, f, fd, b);
        }
    }

    /** Has the first two shapes: the first is taken. */
    static final class TwoArgsAndAlternate extends StandIn {
        TwoArgsAndAlternate(SelectorProvider p, FileDescriptor fd) {
            super("(provider, fd)", p, null, fd, null);
        }

        TwoArgsAndAlternate(SelectorProvider p, FileDescriptor fd, boolean b) {
            super("(provider, fd, boolean)", p, null, fd, b);
        }
    }

    /** Has the last two shapes: the alternate is taken. */
    static final class AlternateAndFamily extends StandIn {
        AlternateAndFamily(SelectorProvider p, FileDescriptor fd, boolean b) {
            super("(provider, fd, boolean)", p, null, fd, b);
        }

        AlternateAndFamily(SelectorProvider p, ProtocolFamily f, FileDescriptor fd, boolean b) {
            super("(provider, family, fd, boolean)", p, f, fd, b);
        }
    }

    /** None of the three shapes. */
    static final class NoUsableConstructor {
        NoUsableConstructor(SelectorProvider p) {}
    }

    static final class RefusingConstructor {
        RefusingConstructor(SelectorProvider p, FileDescriptor fd) throws IOException {
            throw new IOException("refused");
        }
    }

    static Stream<Arguments> constructorShapes() {
        return Stream.of(
                Arguments.of(TwoArgs.class, false, "(provider, fd)", null, List.of(CONSTRUCTED)),
                Arguments.of(Alternate.class, false, "(provider, fd, boolean)", null,
                        List.of(TRY_ALTERNATE, CONSTRUCTED)),
                Arguments.of(WithFamily.class, false, "(provider, family, fd, boolean)", StandardProtocolFamily.INET,
                        List.of(TRY_ALTERNATE, TRY_FAMILY, CONSTRUCTED)),
                Arguments.of(WithFamily.class, true, "(provider, family, fd, boolean)", StandardProtocolFamily.INET6,
                        List.of(TRY_ALTERNATE, TRY_FAMILY, CONSTRUCTED)),
                Arguments.of(TwoArgsAndAlternate.class, false, "(provider, fd)", null, List.of(CONSTRUCTED)),
                Arguments.of(AlternateAndFamily.class, true, "(provider, fd, boolean)", null,
                        List.of(TRY_ALTERNATE, CONSTRUCTED)));
    }

    @ParameterizedTest(name = "{0} ipv6={1}")
    @MethodSource("constructorShapes")
    void firstConstructorShapeThatExistsBuildsTheChannel(Class<?> cls, boolean ipv6, String constructor,
            ProtocolFamily family, List<String> tail) {
        int fd = ChannelsHooks.tcpListener(ipv6);
        try (ProbeRecords records = new ProbeRecords()) {
            StandIn built = assertInstanceOf(StandIn.class, ChannelsHooks.construct(cls, PROVIDER, fd));
            assertEquals(constructor, built.constructor);
            assertSame(PROVIDER, built.provider);
            assertSame(family, built.family);
            if (built.flag != null) {
                assertTrue(built.flag, "the boolean constructors get true");
            }
            assertTrue(built.fd.valid());
            assertEquals(fd, ChannelsHooks.descriptorOf(built.fd));
            assertEquals(ProbeRecords.netRecords(ProbeRecords.net(tail.toArray(String[]::new))), records.net());
            assertEquals(List.of(), records.impl());
        } finally {
            ChannelsHooks.close(fd);
        }
    }

    static Stream<Arguments> failedConstructions() {
        return Stream.of(
                Arguments.of("no usable constructor", NoUsableConstructor.class, false,
                        ProbeRecords.net(TRY_ALTERNATE, ALTERNATE_MISSING)),
                Arguments.of("constructor throws", RefusingConstructor.class, false, ProbeRecords.net(CONSTRUCTED)),
                Arguments.of("no channel class", null, false, List.of(BUILDING, "Creation of new FileDescriptor failed")),
                Arguments.of("protocol family constructor, Unix-domain socket", WithFamily.class, true,
                        ProbeRecords.net(TRY_ALTERNATE, TRY_FAMILY,
                                "Local address family is neither INET nor INET6 -- no ProtocolFamily for the Channel")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failedConstructions")
    void failedConstructionGivesNullWithoutPendingException(String name, Class<?> cls, boolean unix,
            List<String> expected) {
        int fd = unix ? ChannelsHooks.unixListener() : ChannelsHooks.tcpListener(false);
        try (ProbeRecords records = new ProbeRecords()) {
            // A pending exception would surface here, on return from the native.
            assertNull(ChannelsHooks.construct(cls, PROVIDER, fd));
            assertEquals(ProbeRecords.netRecords(expected), records.net());
            assertTrue(ChannelsHooks.isOpen(fd));
        } finally {
            ChannelsHooks.close(fd);
        }
    }

    @Test
    void runtimeChannelClassIsBuiltWithTheProtocolFamilyConstructor() throws Exception {
        Class<?> runtime = Class.forName("sun.nio.ch.ServerSocketChannelImpl");
        int fd = ChannelsHooks.tcpListener(true);
        try (ProbeRecords records = new ProbeRecords();
                java.nio.channels.ServerSocketChannel channel = assertInstanceOf(
                        java.nio.channels.ServerSocketChannel.class, ChannelsHooks.construct(runtime, PROVIDER, fd))) {
            assertEquals(ProbeRecords.netRecords(ProbeRecords.NET_ON_THIS_RUNTIME), records.net());
            assertEquals(ChannelsHooks.localPort(fd),
                    ((java.net.InetSocketAddress) channel.getLocalAddress()).getPort());
        }
    }
}
