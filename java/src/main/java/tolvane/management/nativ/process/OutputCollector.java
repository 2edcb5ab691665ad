package tolvane.management.nativ.process;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.util.function.Consumer;

/**
 * Where the bytes of one output pipe go while the library reads it: kept, up to a limit (the
 * rest is read and dropped, so the child never stops on a full pipe), or cut into lines for a
 * consumer.
 */
final class OutputCollector {
    /** A line longer than this is handed over in pieces of this size. */
    static final int MAX_LINE = 1 << 20;

    private final long limit;
    private final Consumer<String> lines;
    private final Charset charset;
    private final ByteArrayOutputStream kept = new ByteArrayOutputStream();
    private final ByteArrayOutputStream line = new ByteArrayOutputStream();
    private boolean truncated;

    private OutputCollector(long limit, Consumer<String> lines, Charset charset) {
        this.limit = limit;
        this.lines = lines;
        this.charset = charset;
    }

    /** Keeps at most {@code limit} bytes. */
    static OutputCollector keeping(long limit) {
        return new OutputCollector(limit, null, null);
    }

    /** Hands every line (without its line end, {@code \n} or {@code \r\n}) to {@code lines}. */
    static OutputCollector lines(Consumer<String> lines, Charset charset) {
        return new OutputCollector(0, lines, charset);
    }

    void write(byte[] b, int off, int n) {
        if (lines == null) {
            long room = Math.max(0, Math.min(limit, Integer.MAX_VALUE - 8) - kept.size());
            int take = (int) Math.min(room, n);
            kept.write(b, off, take);
            truncated |= take < n;
            return;
        }
        int start = off;
        for (int i = off; i < off + n; i++) {
            if (b[i] == '\n') {
                line.write(b, start, i - start);
                emit();
                start = i + 1;
            } else if (line.size() + (i - start) >= MAX_LINE) {
                line.write(b, start, i - start);
                emit();
                start = i;
            }
        }
        line.write(b, start, off + n - start);
    }

    /** The end of the stream: a last line without a line end is handed over too. */
    void finish() {
        if (lines != null && line.size() > 0) {
            emit();
        }
    }

    private void emit() {
        byte[] bytes = line.toByteArray();
        line.reset();
        int length = bytes.length > 0 && bytes[bytes.length - 1] == '\r' ? bytes.length - 1 : bytes.length;
        lines.accept(decode(bytes, length));
    }

    private String decode(byte[] bytes, int length) {
        try {
            CharBuffer chars = charset.newDecoder().onMalformedInput(CodingErrorAction.REPLACE)
                    .onUnmappableCharacter(CodingErrorAction.REPLACE).decode(ByteBuffer.wrap(bytes, 0, length));
            return chars.toString();
        } catch (CharacterCodingException cannotHappen) {
            return new String(bytes, 0, length, charset);
        }
    }

    byte[] bytes() {
        return kept.toByteArray();
    }

    /** True when bytes beyond the limit were dropped. */
    boolean truncated() {
        return truncated;
    }
}
