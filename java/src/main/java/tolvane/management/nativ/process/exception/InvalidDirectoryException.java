package tolvane.management.nativ.process.exception;

/** The working directory could not be entered. */
public class InvalidDirectoryException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public InvalidDirectoryException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidDirectoryException(String message, Throwable cause) {
        super(message, cause);
    }
}
