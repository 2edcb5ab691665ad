package tolvane.management.nativ.process.exception;

import tolvane.management.nativ.process.ExitStatus;

/**
 * An exit code was asked of a process whose exit status this library cannot know: it is not a
 * child of this library (adopted, or detached), or someone else collected its status. Thrown
 * rather than a number that could pass for success; {@link #reason()} tells which case it is.
 */
public class ExitStatusNotKnownException extends IllegalStateException {
    private static final long serialVersionUID = 1L;

    /** Why the status is not known. */
    private final ExitStatus.Unknown reason;

    /**
     * Creates the exception.
     *
     * @param message the process and why its status is not known
     * @param reason why the status is not known
     */
    public ExitStatusNotKnownException(String message, ExitStatus.Unknown reason) {
        super(message);
        this.reason = reason;
    }

    /**
     * Why the status is not known.
     *
     * @return the reason, as the process's {@link ExitStatus#whyNotKnown()} gives it
     */
    public ExitStatus.Unknown reason() {
        return reason;
    }
}
