package tolvane.management.nativ.process.exception;

/** The executable could not be started, or none was given. */
public class InvalidExecutableException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidExecutableException(String message) {
        super(message);
    }
}
