package tolvane.management.nativ.process.exception;

/** The process or the system ran out of file descriptors. */
public class OutOfFileHandlesException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public OutOfFileHandlesException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public OutOfFileHandlesException(String message, Throwable cause) {
        super(message, cause);
    }
}
