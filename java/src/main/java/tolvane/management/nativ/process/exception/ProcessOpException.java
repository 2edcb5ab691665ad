package tolvane.management.nativ.process.exception;

/** Any other failure of a system call or of the library. */
public class ProcessOpException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public ProcessOpException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public ProcessOpException(String message, Throwable cause) {
        super(message, cause);
    }
}
