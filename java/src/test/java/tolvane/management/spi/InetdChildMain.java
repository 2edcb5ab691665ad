package tolvane.management.spi;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

/**
 * Child JVM of the inetd-style test, started by socat with the accepted
 * connection as its standard input and output: probes descriptor 0 and reports
 * through the connection itself, after showing that the connection still works.
 */
public final class InetdChildMain {
    private InetdChildMain() {}

    public static void main(String[] args) throws Exception {
        Object channel;
        try (ProbeRecords records = new ProbeRecords()) {
            channel = InheritedChannelsImpl.inheritedServerSocketChannel(0);
            records.print(System.out);
        }
        System.out.println("RESULT " + channel);
        // The refused descriptor is left open: the client's line still arrives on it.
        String line = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII)).readLine();
        System.out.println("READ " + line);
        System.out.flush();
    }
}
