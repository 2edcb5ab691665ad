package tolvane.management.nativ.process.exception;

/** A redirection file could not be opened or put in place. */
public class InvalidFileException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidFileException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidFileException(String message, Throwable cause) {
        super(message, cause);
    }
}
