package tolvane.management.nativ.process;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Objects;
import tolvane.management.nativ.process.exception.UnexpectedExitException;

/**
 * What {@link NativeProcess#communicate(byte[])}, {@link NativeProcess#readAllOutput()} or
 * {@link ProcessRequest#run(java.time.Duration)} collected: everything the process wrote to its
 * standard output and standard error pipes (at most the limit of a run), and how it ended. Two
 * outputs are equal when their bytes, their exit statuses and whether they were truncated are.
 *
 * <pre>{@code
 * String text = ProcessRequest.of("uname", "-r").run(Duration.ofSeconds(10))
 *         .checkSuccess().standardOutput(StandardCharsets.UTF_8);
 * }</pre>
 */
public final class ProcessOutput {
    /** How much of each output the message of a failed check quotes, at most, in characters. */
    private static final int QUOTED = 2000;

    private final byte[] output;
    private final byte[] error;
    private final ExitStatus status;
    private final boolean truncated;
    private final String subject;

    ProcessOutput(byte[] output, byte[] error, ExitStatus status) {
        this(output, error, status, false, "the process");
    }

    ProcessOutput(byte[] output, byte[] error, ExitStatus status, boolean truncated, String subject) {
        this.output = output;
        this.error = error;
        this.status = status;
        this.truncated = truncated;
        this.subject = subject;
    }

    /**
     * The bytes of standard output; empty when it was no pipe, or its lines went to a consumer.
     *
     * @return a copy of the bytes the process wrote to its standard output
     */
    public byte[] standardOutput() {
        return output.clone();
    }

    /**
     * The bytes of standard error; empty when it was no pipe (or merged into standard output), or
     * its lines went to a consumer.
     *
     * @return a copy of the bytes the process wrote to its standard error
     */
    public byte[] standardError() {
        return error.clone();
    }

    /**
     * Standard output as text.
     *
     * @param charset how the bytes are decoded
     * @return the text of standard output
     * @throws NullPointerException when {@code charset} is null
     */
    public String standardOutput(Charset charset) {
        return new String(output, Objects.requireNonNull(charset, "charset"));
    }

    /**
     * Standard error as text.
     *
     * @param charset how the bytes are decoded
     * @return the text of standard error
     * @throws NullPointerException when {@code charset} is null
     */
    public String standardError(Charset charset) {
        return new String(error, Objects.requireNonNull(charset, "charset"));
    }

    /**
     * How the process ended.
     *
     * @return the exit status
     */
    public ExitStatus exitStatus() {
        return status;
    }

    /**
     * Whether an output went beyond the limit of {@link ProcessRequest#outputLimit(long)}: its
     * first bytes up to the limit are here, the rest was read and dropped.
     *
     * @return true when bytes of standard output or error were dropped
     */
    public boolean truncated() {
        return truncated;
    }

    /**
     * Returns this output when the process exited with one of {@code codes}; otherwise throws,
     * with the process, its status, the codes expected and the end of its standard error and
     * output in the message.
     *
     * @param codes the exit codes that count as success; none given means 0
     * @return this output
     * @throws UnexpectedExitException when the process exited with another code, was ended by
     *     a signal, or its status is not known
     */
    public ProcessOutput requireExitCode(int... codes) throws UnexpectedExitException {
        int[] expected = codes.length == 0 ? new int[] {0} : codes;
        if (status.kind() == ExitStatus.Kind.EXITED) {
            for (int c : expected) {
                if (c == status.code()) {
                    return this;
                }
            }
        }
        String wanted = expected.length == 1 ? "exit code " + expected[0] : "one of the exit codes " + Arrays.toString(expected);
        throw new UnexpectedExitException(subject + " " + status + ", expected " + wanted + quoted("standard error", error)
                + quoted("standard output", output), this);
    }

    /**
     * Returns this output when the process exited with code 0, as {@code requireExitCode(0)}.
     *
     * @return this output
     * @throws UnexpectedExitException otherwise, with the output in the message
     */
    public ProcessOutput checkSuccess() throws UnexpectedExitException {
        return requireExitCode(0);
    }

    /** The end of one output, for a message: nothing when it is empty. */
    private static String quoted(String what, byte[] bytes) {
        if (bytes.length == 0) {
            return "";
        }
        String text = new String(bytes, StandardCharsets.UTF_8).strip();
        if (text.length() > QUOTED) {
            text = "…" + text.substring(text.length() - QUOTED);
        }
        return "; " + what + ": " + text;
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof ProcessOutput p && Arrays.equals(p.output, output) && Arrays.equals(p.error, error)
                && p.status.equals(status) && p.truncated == truncated;
    }

    @Override
    public int hashCode() {
        return Objects.hash(Arrays.hashCode(output), Arrays.hashCode(error), status, truncated);
    }

    @Override
    public String toString() {
        return "ProcessOutput[" + output.length + " bytes of output, " + error.length + " bytes of error, " + status
                + (truncated ? ", truncated" : "") + "]";
    }
}
