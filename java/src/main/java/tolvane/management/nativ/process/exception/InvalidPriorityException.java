package tolvane.management.nativ.process.exception;

/** The child could not query its scheduling priority. */
public class InvalidPriorityException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public InvalidPriorityException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidPriorityException(String message, Throwable cause) {
        super(message, cause);
    }
}
