package tolvane.management.nativ.process.exception;

/** The process or the system ran out of file descriptors. */
public class OutOfFileHandlesException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public OutOfFileHandlesException(String message) {
        super(message);
    }
}
