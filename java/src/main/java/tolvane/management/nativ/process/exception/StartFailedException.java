package tolvane.management.nativ.process.exception;

/**
 * A failure the library reports by one of its status codes, 1 to 16 ({@link #status()}): every
 * failure of a start is one (catch this type around {@code start()} and {@code run(...)}), and so
 * are the failures of an adoption ({@link ProcessHasExitedException}) and of the raw glue's
 * waits. Each status has a class of its own below this one; the message names what failed,
 * and {@link #errno()} gives the system's error number.
 */
public abstract class StartFailedException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    /** The library's status code, 1 to 16. */
    private final int status;

    /**
     * Creates the exception from a message of the native library.
     *
     * @param status the library's status code, 1 to 16
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    protected StartFailedException(int status, String message) {
        super(message);
        this.status = status;
    }

    /**
     * Creates the exception for a failure the native library reported, naming what failed.
     *
     * @param status the library's status code, 1 to 16
     * @param message the subject of the failure, a colon and the native library's message
     * @param cause the exception the native library threw
     */
    protected StartFailedException(int status, String message, Throwable cause) {
        super(message, cause);
        this.status = status;
    }

    /**
     * Creates the exception with the error number given.
     *
     * @param status the library's status code, 1 to 16
     * @param message what failed and why
     * @param errno the system's error number, 0 for none
     * @param cause what caused it, or null
     */
    protected StartFailedException(int status, String message, int errno, Throwable cause) {
        super(message, errno, cause);
        this.status = status;
    }

    /**
     * The library's status code of the failure: 1 {@link InvalidPriorityException}, 2
     * {@link InvalidGroupException}, 3 {@link InvalidUsernameException}, 4
     * {@link InvalidDirectoryException}, 5 {@link InvalidProcessGroupException}, 6
     * {@link InvalidFileException}, 7 {@link ProcessHasExitedException}, 8
     * {@link ProcessStillActiveException}, 9 {@link WaitForSelfTerminationException}, 10
     * {@link ProcessOpException} (any other failure), 11 {@link InvalidExecutableException}, 12
     * {@link OutOfFileHandlesException}, 13 {@link OutOfMemoryException}, 14
     * {@link AccessDeniedException}, 15 {@link NotSupportedException}, 16
     * {@link CreateProcessTimeoutException}.
     *
     * @return the status code, 1 to 16
     */
    public int status() {
        return status;
    }
}
