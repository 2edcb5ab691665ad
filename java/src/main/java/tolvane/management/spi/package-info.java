/**
 * Listening sockets that the server inherited from the process that started it.
 *
 * <p>{@link tolvane.management.spi.InheritedChannels#fromEnvironment()} is the API: every
 * listener a service manager passed by socket activation ({@code LISTEN_PID},
 * {@code LISTEN_FDS}, {@code LISTEN_FDNAMES}), by name, as TCP and Unix-domain
 * {@link java.nio.channels.ServerSocketChannel}s; call it first thing in {@code main}.
 *
 * <p>{@link tolvane.management.spi.InheritedChannelsImpl#inheritedServerSocketChannel(int)} is
 * the probe underneath, backed by {@code libinheritedchannels}: the channel of one inherited
 * listening TCP socket by its descriptor number, or {@code null}, for a descriptor that arrived
 * some other way.
 */
package tolvane.management.spi;
