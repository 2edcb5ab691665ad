package tolvane.management.spi;

import java.nio.channels.ServerSocketChannel;
import tolvane.testing.ChannelsHooks;

/** Runs inside the class loader of {@link IsolatedProbeMain}: one probe, printed. */
public final class IsolatedProbeRunner {
    private IsolatedProbeRunner() {}

    public static void run(String descriptor) throws Exception {
        int fd = descriptor.equals("pipe") ? ChannelsHooks.pipe()[0] : ChannelsHooks.tcpListener(false);
        try (ProbeRecords records = new ProbeRecords()) {
            ServerSocketChannel channel;
            try {
                channel = InheritedChannelsImpl.inheritedServerSocketChannel(fd);
            } catch (Throwable t) {
                System.out.println("THROWN " + t);
                return;
            }
            records.print(System.out);
            System.out.println("RESULT " + (channel == null ? "null" : "channel"));
            if (channel != null) {
                channel.close();
            }
        }
        System.out.println("DONE");
    }
}
