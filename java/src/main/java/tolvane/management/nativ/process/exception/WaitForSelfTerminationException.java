package tolvane.management.nativ.process.exception;

/** A wait was asked on the current process itself. */
public class WaitForSelfTerminationException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public WaitForSelfTerminationException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public WaitForSelfTerminationException(String message, Throwable cause) {
        super(message, cause);
    }
}
