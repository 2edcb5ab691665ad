package tolvane.management.nativ.process.exception;

import java.util.concurrent.TimeoutException;
import tolvane.management.nativ.process.ProcessOutput;

/**
 * A run ({@code ProcessRequest.run}, {@code NativeProcess.readAllOutput(Duration)}) did not end
 * within its time-out: the process has been killed (SIGKILL) and its status collected, and
 * {@link #output()} holds what it wrote before, with that status.
 */
public class ProcessTimeoutException extends TimeoutException {
    private static final long serialVersionUID = 1L;

    /** What the process wrote, and its status. */
    private final transient ProcessOutput output;

    /**
     * Creates the exception.
     *
     * @param message which process ran out of which time-out
     * @param output what the process wrote before it was killed, and how it ended
     */
    public ProcessTimeoutException(String message, ProcessOutput output) {
        super(message);
        this.output = output;
    }

    /**
     * What the process wrote until it was killed, and its status (killed by SIGKILL, unless it
     * ended by itself in the moment between the time-out and the kill).
     *
     * @return the output collected and the exit status
     */
    public ProcessOutput output() {
        return output;
    }
}
