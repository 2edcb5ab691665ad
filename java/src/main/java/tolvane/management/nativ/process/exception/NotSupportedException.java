package tolvane.management.nativ.process.exception;

/** The operation is not available on this operating system. */
public class NotSupportedException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public NotSupportedException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public NotSupportedException(String message, Throwable cause) {
        super(message, cause);
    }
}
