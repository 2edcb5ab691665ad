package tolvane.management.nativ.process.exception;

/** The process group could not be joined. */
public class InvalidProcessGroupException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidProcessGroupException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidProcessGroupException(String message, Throwable cause) {
        super(message, cause);
    }
}
