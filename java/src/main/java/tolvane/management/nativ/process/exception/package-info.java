/**
 * The exceptions of the process library. Every failure of the library is a
 * {@link tolvane.management.nativ.process.exception.NativeProcessException}, an
 * {@link java.io.IOException} with the system's error number ({@code errno()}); the failures the
 * library reports by a status code are
 * {@link tolvane.management.nativ.process.exception.StartFailedException}s, one subclass per
 * status ({@code status()}), and a signal that cannot be sent is a
 * {@link tolvane.management.nativ.process.exception.SignalFailedException}. Each message carries
 * what failed, the operation, the system's error number and its text.
 *
 * <p>Outcomes of a process rather than failures of the library have types of their own:
 * {@link tolvane.management.nativ.process.exception.ProcessTimeoutException} (a run ran out of
 * time; the process was killed), {@link tolvane.management.nativ.process.exception.UnexpectedExitException}
 * (it ended otherwise than required) and
 * {@link tolvane.management.nativ.process.exception.ExitStatusNotKnownException} (an exit code
 * that cannot be known).
 */
package tolvane.management.nativ.process.exception;
