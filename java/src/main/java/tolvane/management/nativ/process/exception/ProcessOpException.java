package tolvane.management.nativ.process.exception;

/** Any other failure of a system call or of the library. */
public class ProcessOpException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    public ProcessOpException(String message) {
        super(message);
    }
}
