package tolvane.management.nativ.process.exception;

/** The process or the system ran out of file descriptors. */
public class OutOfFileHandlesException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public OutOfFileHandlesException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public OutOfFileHandlesException(String message, Throwable cause) {
        super(message, cause);
    }
}
