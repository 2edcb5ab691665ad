package tolvane.management.spi;

import java.io.FileDescriptor;
import java.io.IOException;
import java.net.ProtocolFamily;
import java.nio.channels.spi.SelectorProvider;

/** Served as sun.nio.ch.ServerSocketChannelImpl by {@link IsolatedProbeMain}: its constructor throws. */
public final class StandInRefusingChannel {
    public StandInRefusingChannel(SelectorProvider provider, ProtocolFamily family, FileDescriptor fd, boolean bound)
            throws IOException {
        throw new IOException("refused by the stand-in");
    }
}
