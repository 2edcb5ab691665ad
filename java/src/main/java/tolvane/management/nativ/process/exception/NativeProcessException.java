package tolvane.management.nativ.process.exception;

/**
 * Common base of every exception the native process library throws, so that a
 * caller can catch one type. The message is the operation's own text followed,
 * where the system reported an error number, by that number (three digits at
 * least) and the system's description of it.
 */
public class NativeProcessException extends Exception {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public NativeProcessException(String message) {
        super(message);
    }

    /**
     * Creates the exception for a failure the native library reported, with a message
     * that also names what failed, such as the executable, directory or process.
     *
     * @param message the subject of the failure, a colon and the native library's message
     * @param cause the exception the native library threw, with its message unchanged
     */
    public NativeProcessException(String message, Throwable cause) {
        super(message, cause);
    }
}
