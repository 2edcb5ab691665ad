package tolvane.management.spi;

import java.io.FileDescriptor;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import tolvane.testing.ChannelsHooks;
import tolvane.testing.SocketExchange;

/**
 * Child JVM of {@link FileDescriptorFieldsTest}, run with a java.io.FileDescriptor
 * that carries extra int fields: probes a listening socket, prints the fields of
 * the channel's FileDescriptor, and shows that the channel accepts.
 */
public final class FileDescriptorFieldsMain {
    static final int MISSING = Integer.MIN_VALUE;

    private FileDescriptorFieldsMain() {}

    public static void main(String[] args) throws Exception {
        int fd = ChannelsHooks.tcpListener(false);
        System.out.println("FD " + fd);
        ServerSocketChannel channel;
        try (ProbeRecords records = new ProbeRecords()) {
            channel = InheritedChannelsImpl.inheritedServerSocketChannel(fd);
            records.print(System.out);
        }
        try (channel) {
            FileDescriptor fdObject = ChannelsHooks.channelFileDescriptor(channel);
            for (String name : new String[] {"fd", "fd2", "boundfd", "fdinuse"}) {
                int value = ChannelsHooks.intField(fdObject, name, MISSING);
                System.out.println("FIELD " + name + "=" + (value == MISSING ? "missing" : value));
            }
            try (SocketChannel client = SocketChannel.open(channel.getLocalAddress());
                    SocketChannel served = channel.accept()) {
                SocketExchange.pingPong(client, served);
                System.out.println("ACCEPTED");
            }
        }
    }
}
