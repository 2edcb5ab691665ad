package tolvane.testing;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/** Bytes both ways over a connection; usable in child JVMs, which have no JUnit. */
public final class SocketExchange {
    private SocketExchange() {}

    /** Client sends "ping", server answers "pong!"; fails when either side receives something else. */
    public static void pingPong(SocketChannel client, SocketChannel served) throws IOException {
        client.write(StandardCharsets.US_ASCII.encode("ping"));
        expect(served, "ping");
        served.write(StandardCharsets.US_ASCII.encode("pong!"));
        expect(client, "pong!");
    }

    private static void expect(SocketChannel ch, String text) throws IOException {
        ByteBuffer buf = ByteBuffer.allocate(text.length());
        while (buf.hasRemaining() && ch.read(buf) >= 0) {
            // read until the expected number of bytes arrived or the peer closed
        }
        buf.flip();
        String got = StandardCharsets.US_ASCII.decode(buf).toString();
        if (!got.equals(text)) {
            throw new IOException("expected '" + text + "', received '" + got + "'");
        }
    }
}
