package tolvane.management.nativ.process.exception;

/** The working directory could not be entered. */
public class InvalidDirectoryException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidDirectoryException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidDirectoryException(String message, Throwable cause) {
        super(message, cause);
    }
}
