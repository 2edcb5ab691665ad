package tolvane.management.nativ.process.exception;

import java.io.IOException;
import tolvane.management.nativ.process.ProcessOutput;

/**
 * A process ended otherwise than its caller required ({@code ProcessOutput.requireExitCode},
 * {@code checkSuccess}): with another exit code, by a signal, or with a status not known. The
 * message names the process, its status and what was expected, and ends with the last part of
 * its standard error and output; {@link #output()} has all of it.
 */
public class UnexpectedExitException extends IOException {
    private static final long serialVersionUID = 1L;

    /** What the process wrote, and its status. */
    private final transient ProcessOutput output;

    /**
     * Creates the exception.
     *
     * @param message the process, how it ended, what was expected, and its output
     * @param output the output and status of the process
     */
    public UnexpectedExitException(String message, ProcessOutput output) {
        super(message);
        this.output = output;
    }

    /**
     * What the process wrote, and how it ended.
     *
     * @return the output and exit status
     */
    public ProcessOutput output() {
        return output;
    }
}
