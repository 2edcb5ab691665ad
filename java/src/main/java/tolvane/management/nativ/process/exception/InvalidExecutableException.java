package tolvane.management.nativ.process.exception;

/** The executable could not be started, or none was given. */
public class InvalidExecutableException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidExecutableException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidExecutableException(String message, Throwable cause) {
        super(message, cause);
    }
}
