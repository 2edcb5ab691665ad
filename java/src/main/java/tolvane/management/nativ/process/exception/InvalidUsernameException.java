package tolvane.management.nativ.process.exception;

/** A user could not be looked up or assumed. */
public class InvalidUsernameException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidUsernameException(String message) {
        super(message);
    }
}
