package tolvane.management.nativ.process;

import java.nio.charset.Charset;
import java.util.Objects;

/**
 * What {@link NativeProcess#communicate(byte[])} collected: everything the process wrote to its
 * standard output and standard error pipes, and how it ended.
 */
public final class ProcessOutput {
    private final byte[] output;
    private final byte[] error;
    private final ExitStatus status;

    ProcessOutput(byte[] output, byte[] error, ExitStatus status) {
        this.output = output;
        this.error = error;
        this.status = status;
    }

    /**
     * The bytes of standard output; empty when it was no pipe.
     *
     * @return a copy of the bytes the process wrote to its standard output
     */
    public byte[] standardOutput() {
        return output.clone();
    }

    /**
     * The bytes of standard error; empty when it was no pipe (or merged into standard output).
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

    @Override
    public String toString() {
        return "ProcessOutput[" + output.length + " bytes of output, " + error.length + " bytes of error, " + status + "]";
    }
}
