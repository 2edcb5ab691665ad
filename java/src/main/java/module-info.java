/**
 * Native process control and inherited listening sockets for the server.
 *
 * <p>The public API is {@code tolvane.management.nativ.process} ({@code NativeProcess},
 * {@code ProcessRequest}, {@code CurrentProcess}), its {@code exception} and
 * {@code linuxutil} packages and {@code tolvane.management.spi.InheritedChannelsImpl};
 * the glue classes whose natives the libraries implement ({@code UnixProcessGlue},
 * {@code EnvUtilGlue}, {@code ThreadUtil}) and the logging bridge the libraries call
 * ({@code tolvane.core.logging.LogHelper}) are exported for the servers built on them.
 *
 * <p>The module loads JNI libraries: on JDK 22 and later run it with
 * {@code --enable-native-access=tolvane.management.nativ}.
 */
module tolvane.management.nativ {
    requires java.logging;

    exports tolvane.core.logging;
    exports tolvane.management.nativ.process;
    exports tolvane.management.nativ.process.exception;
    exports tolvane.management.nativ.process.linuxutil;
    exports tolvane.management.spi;
}
