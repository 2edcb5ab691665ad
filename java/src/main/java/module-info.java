/**
 * Native process control and inherited listening sockets for the server.
 *
 * <p>The public API is {@code tolvane.management.nativ.process} ({@code NativeProcess},
 * {@code ProcessRequest}, {@code CurrentProcess}), its {@code exception} and
 * {@code linuxutil} packages and {@code tolvane.management.spi.InheritedChannelsImpl};
 * the glue classes whose natives the libraries implement ({@code UnixProcessGlue},
 * {@code EnvUtilGlue}, {@code ThreadUtil}) are exported for the servers built on them.
 *
 * <p>The libraries trace through {@code tolvane.core.logging.LogHelper}, a class of the host:
 * a server provides its own, a standalone application adds the module {@code
 * tolvane.core.logging} (tolvane-native-host.jar), and without one the trace is dropped.
 *
 * <p>The module loads JNI libraries: on JDK 22 and later run it with
 * {@code --enable-native-access=tolvane.management.nativ}.
 */
module tolvane.management.nativ {
    requires java.logging;

    exports tolvane.management.nativ.process;
    exports tolvane.management.nativ.process.exception;
    exports tolvane.management.nativ.process.linuxutil;
    exports tolvane.management.spi;
}
