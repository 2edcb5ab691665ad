/**
 * Listening sockets that the server inherited from the process that started it.
 *
 * <p>{@link tolvane.management.spi.InheritedChannelsImpl#inheritedServerSocketChannel(int)}
 * is the API: the {@link java.nio.channels.ServerSocketChannel} of an inherited listening TCP
 * socket, or {@code null}. It is backed by {@code libinheritedchannels}.
 */
package tolvane.management.spi;
