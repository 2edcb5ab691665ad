package tolvane.management.nativ.process;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * The build identity a library file carries, read from the file without mapping it: the
 * note of owner {@code tolvane}, type 1, whose text is {@code "<version> <build>"}. The
 * loader compares it with {@link BuildIdentity#TEXT} before {@link System#load}, so a
 * library of another build never enters the process.
 */
final class LibraryIdentity {
    private static final int PT_NOTE = 4;
    private static final int NOTE_TYPE = 1;
    private static final byte[] OWNER = "tolvane\0".getBytes(StandardCharsets.US_ASCII);
    /** More than any note segment of ours; a bound on what a strange file makes us read. */
    private static final int MAX_SEGMENT = 1 << 16;

    private LibraryIdentity() {}

    /**
     * The identity text of {@code file}, or null when it is an ELF file without one.
     *
     * @throws IOException when the file cannot be read or is no 64-bit ELF file
     */
    static String of(Path file) throws IOException {
        // RandomAccessFile, not FileChannel: the JVM has it loaded already (the zip code of
        // the class path uses it), and a cold JVM pays for every class it loads.
        try (RandomAccessFile in = new RandomAccessFile(file.toFile(), "r")) {
            ByteBuffer header = read(in, 0, 64);
            if (header.limit() < 64 || header.getInt(0) != 0x7f454c46) {
                throw new IOException("not an ELF file");
            }
            if (header.get(4) != 2) {
                throw new IOException("not a 64-bit ELF file");
            }
            ByteOrder order = header.get(5) == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN;
            header.order(order);
            long phoff = header.getLong(0x20);
            int phentsize = Short.toUnsignedInt(header.getShort(0x36));
            int phnum = Short.toUnsignedInt(header.getShort(0x38));
            if (phentsize < 56 || phnum > 64) {
                throw new IOException("not an ELF file of a known layout");
            }
            ByteBuffer headers = read(in, phoff, phentsize * phnum).order(order);
            for (int i = 0; i + 56 <= headers.limit(); i += phentsize) {
                if (headers.getInt(i) != PT_NOTE) {
                    continue;
                }
                long offset = headers.getLong(i + 8);
                long size = headers.getLong(i + 32);
                long align = headers.getLong(i + 48);
                String text = find(read(in, offset, (int) Math.min(size, MAX_SEGMENT)).order(order),
                        align == 8 ? 8 : 4);
                if (text != null) {
                    return text;
                }
            }
            return null;
        }
    }

    private static String find(ByteBuffer notes, int align) {
        int at = 0;
        while (at + 12 <= notes.limit()) {
            int nameSize = notes.getInt(at);
            int textSize = notes.getInt(at + 4);
            int type = notes.getInt(at + 8);
            int name = at + 12;
            int text = name + pad(nameSize, align);
            if (nameSize < 0 || textSize < 0 || text + textSize > notes.limit()) {
                return null;
            }
            if (type == NOTE_TYPE && nameSize == OWNER.length
                    && notes.slice(name, nameSize).equals(ByteBuffer.wrap(OWNER))) {
                int end = text;
                while (end < text + textSize && notes.get(end) != 0) {
                    end++;
                }
                byte[] bytes = new byte[end - text];
                notes.get(text, bytes);
                return new String(bytes, StandardCharsets.UTF_8);
            }
            at = text + pad(textSize, align);
        }
        return null;
    }

    private static int pad(int size, int align) {
        return (size + align - 1) & -align;
    }

    private static ByteBuffer read(RandomAccessFile in, long position, int size) throws IOException {
        byte[] bytes = new byte[size];
        int filled = 0;
        in.seek(position);
        for (int n; filled < size && (n = in.read(bytes, filled, size - filled)) > 0;) {
            filled += n;
        }
        return ByteBuffer.wrap(bytes, 0, filled);
    }
}
