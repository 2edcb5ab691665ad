package tolvane.management.nativ.process.exception;

/** The process group could not be joined. */
public class InvalidProcessGroupException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidProcessGroupException(String message) {
        super(message);
    }
}
