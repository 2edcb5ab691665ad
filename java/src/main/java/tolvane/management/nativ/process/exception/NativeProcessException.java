package tolvane.management.nativ.process.exception;

import java.io.IOException;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Common base of every exception the native process library throws, so that a caller can catch
 * one type; an {@link IOException}, as the JDK's {@link ProcessBuilder#start()} throws. The
 * message is the operation's own text followed, where the system reported an error number, by
 * that number (three digits at least) and the system's description of it; {@link #errno()}
 * gives the number itself.
 */
public class NativeProcessException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The error number at the end of the library's messages: " NNN: text" or " NNN". */
    private static final Pattern ERRNO = Pattern.compile("(?s).* (-?\\d{3,})(?:: .*)?");

    /** The system's error number, 0 for none. */
    private final int errno;

    /**
     * Creates the exception; the native library throws it with a message it composed.
     *
     * @param message the operation's text and, where the system reported one, the error
     *     number and its description
     */
    public NativeProcessException(String message) {
        super(message);
        this.errno = errnoOf(message);
    }

    /**
     * Creates the exception for a failure the native library reported, with a message
     * that also names what failed, such as the executable, directory or process.
     *
     * @param message the subject of the failure, a colon and the native library's message
     * @param cause the exception the native library threw, with its message unchanged; its
     *     error number is this one's
     */
    public NativeProcessException(String message, Throwable cause) {
        super(message, cause);
        this.errno = cause instanceof NativeProcessException n ? n.errno : 0;
    }

    /**
     * Creates the exception with the error number given.
     *
     * @param message what failed and why
     * @param errno the system's error number, 0 for none
     * @param cause what caused it, or null
     */
    public NativeProcessException(String message, int errno, Throwable cause) {
        super(message, cause);
        this.errno = errno;
    }

    /**
     * The system's error number that went with the failure ({@code errno}, as the message
     * shows it), for example 2 ({@code ENOENT}) for a missing executable.
     *
     * @return the error number, or 0 when the system reported none
     */
    public int errno() {
        return errno;
    }

    /** The number a message of the library ends in, 0 for none. */
    private static int errnoOf(String message) {
        if (message == null) {
            return 0;
        }
        Matcher m = ERRNO.matcher(message);
        if (!m.matches()) {
            return 0;
        }
        try {
            return Integer.parseInt(m.group(1));
        } catch (NumberFormatException tooLong) {
            return 0;
        }
    }
}
