package tolvane.management.spi;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.channels.Channels;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/**
 * Child JVM of the socket-activation tests, started by systemd-socket-activate
 * with the listening socket on descriptor 3: takes the socket over, accepts one
 * connection, reads a line and answers it.
 */
public final class ActivatedServerMain {
    private ActivatedServerMain() {}

    public static void main(String[] args) throws Exception {
        System.out.println("LISTEN_FDS=" + System.getenv("LISTEN_FDS") + " LISTEN_PID=" + System.getenv("LISTEN_PID")
                + " PID=" + ProcessHandle.current().pid());
        ServerSocketChannel channel;
        try (ProbeRecords records = new ProbeRecords()) {
            channel = InheritedChannelsImpl.inheritedServerSocketChannel(3);
            records.print(System.out);
        }
        if (channel == null) {
            System.out.println("CHANNEL null");
            System.exit(2);
        }
        try (channel) {
            System.out.println("CHANNEL " + channel.getLocalAddress());
            try (SocketChannel connection = channel.accept()) {
                BufferedReader in = new BufferedReader(new InputStreamReader(
                        Channels.newInputStream(connection), StandardCharsets.US_ASCII));
                String line = in.readLine();
                connection.write(StandardCharsets.US_ASCII.encode("pong " + line + "\n"));
                System.out.println("SERVED " + line + " FROM " + connection.getRemoteAddress());
            }
        }
    }
}
