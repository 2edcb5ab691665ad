package tolvane.management.nativ.process.exception;

/** The child could not query its scheduling priority. */
public class InvalidPriorityException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidPriorityException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidPriorityException(String message, Throwable cause) {
        super(message, cause);
    }
}
