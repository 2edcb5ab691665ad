package tolvane.management.nativ.process.exception;

/** The child could not query its scheduling priority. */
public class InvalidPriorityException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public InvalidPriorityException(String message) {
        super(message);
    }
}
