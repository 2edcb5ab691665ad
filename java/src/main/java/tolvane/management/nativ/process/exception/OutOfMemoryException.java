package tolvane.management.nativ.process.exception;

/** Memory or process slots ran out. */
public class OutOfMemoryException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public OutOfMemoryException(String message) {
        super(message);
    }
}
