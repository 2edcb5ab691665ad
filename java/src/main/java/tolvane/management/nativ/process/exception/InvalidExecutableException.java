package tolvane.management.nativ.process.exception;

/** The executable could not be started, or none was given. */
public class InvalidExecutableException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public InvalidExecutableException(String message) {
        super(message);
    }

    /** The same failure with a message that names its subject; {@code cause} is the library's own. */
    public InvalidExecutableException(String message, Throwable cause) {
        super(message, cause);
    }
}
