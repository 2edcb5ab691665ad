package tolvane.management.nativ.process.exception;

/** Memory or process slots ran out. */
public class OutOfMemoryException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public OutOfMemoryException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public OutOfMemoryException(String message, Throwable cause) {
        super(message, cause);
    }
}
