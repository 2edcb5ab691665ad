package tolvane.management.nativ.process.exception;

/**
 * A signal could not be sent to a process that still ran: the system refused it for lack of
 * rights ({@link #isAccessDenied()}, {@code EPERM}) or for another reason, which
 * {@link #errno()} gives. A process that has ended is never signalled, and that is no failure.
 */
public class SignalFailedException extends NativeProcessException {
    private static final long serialVersionUID = 1L;

    private static final int EPERM = 1;

    /** The process the signal was for. */
    private final long pid;
    /** The signal's number. */
    private final int signal;

    /**
     * Creates the exception.
     *
     * @param message what was sent to which process, and the system's reason
     * @param pid the id of the process (or of the process group's leader)
     * @param signal the signal's number
     * @param errno the system's error number
     */
    public SignalFailedException(String message, long pid, int signal, int errno) {
        super(message, errno, null);
        this.pid = pid;
        this.signal = signal;
    }

    /**
     * The process the signal was for.
     *
     * @return its id (for a signal to a process group, the id of its leader)
     */
    public long pid() {
        return pid;
    }

    /**
     * The signal that could not be sent.
     *
     * @return the signal's number, 1 to 64
     */
    public int signal() {
        return signal;
    }

    /**
     * Whether the system refused for lack of rights ({@code EPERM}): the process belongs to
     * another user, for example.
     *
     * @return true for {@code EPERM}
     */
    public boolean isAccessDenied() {
        return errno() == EPERM;
    }
}
