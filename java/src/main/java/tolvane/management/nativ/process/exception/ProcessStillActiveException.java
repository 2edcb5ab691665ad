package tolvane.management.nativ.process.exception;

/** The process is still running (a timed wait elapsed, or an exit code was asked too early). */
public class ProcessStillActiveException extends StartFailedException {
    private static final long serialVersionUID = 1L;

    /** The library's status code of this failure, as {@link #status()} answers it. */
    public static final int STATUS = 8;

    /**
     * Creates the exception; the native library throws it with a message it composed, whose
     * error number {@link #errno()} then answers.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public ProcessStillActiveException(String message) {
        super(STATUS, message);
    }

    /**
     * Creates the exception for a failure the native library reported, with a message
     * that also names what failed, such as the executable, directory or process.
     *
     * @param message the subject of the failure, a colon and the native library's message
     * @param cause the exception the native library threw, with its message unchanged; its
     *     error number is this one's
     */
    public ProcessStillActiveException(String message, Throwable cause) {
        super(STATUS, message, cause);
    }

    /**
     * Creates the exception with the error number given.
     *
     * @param message what failed and why
     * @param errno the system's error number, 0 for none
     * @param cause what caused it, or null
     */
    public ProcessStillActiveException(String message, int errno, Throwable cause) {
        super(STATUS, message, errno, cause);
    }
}
