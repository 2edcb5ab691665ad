package tolvane.management.nativ.process.exception;

/** The operation is not available on this operating system. */
public class NotSupportedException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public NotSupportedException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public NotSupportedException(String message, Throwable cause) {
        super(message, cause);
    }
}
