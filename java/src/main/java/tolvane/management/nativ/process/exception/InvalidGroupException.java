package tolvane.management.nativ.process.exception;

/** A group could not be looked up, cleared or assumed. */
public class InvalidGroupException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidGroupException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidGroupException(String message, Throwable cause) {
        super(message, cause);
    }
}
