package tolvane.management.nativ.process.exception;

/** The process to be adopted is no longer running. */
public class ProcessHasExitedException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public ProcessHasExitedException(String message) {
        super(message);
    }

    /**
     * Creates the exception for a failure the native library reported, with a message
     * that also names what failed, such as the executable, directory or process.
     *
     * @param message the subject of the failure, a colon and the native library's message
     * @param cause the exception the native library threw, with its message unchanged
     */
    public ProcessHasExitedException(String message, Throwable cause) {
        super(message, cause);
    }
}
