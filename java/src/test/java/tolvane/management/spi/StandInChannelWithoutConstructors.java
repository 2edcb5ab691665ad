package tolvane.management.spi;

import java.nio.channels.spi.SelectorProvider;

/** Served as sun.nio.ch.ServerSocketChannelImpl by {@link IsolatedProbeMain}: none of the constructors looked for. */
public final class StandInChannelWithoutConstructors {
    public StandInChannelWithoutConstructors(SelectorProvider provider) {}
}
