package tolvane.management.nativ.process.exception;

/** The outcome of a start did not arrive within the start time-out. */
public class CreateProcessTimeoutException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public CreateProcessTimeoutException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public CreateProcessTimeoutException(String message, Throwable cause) {
        super(message, cause);
    }
}
