package tolvane.management.nativ.process.exception;

/** A group could not be looked up, cleared or assumed. */
public class InvalidGroupException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidGroupException(String message) {
        super(message);
    }
}
