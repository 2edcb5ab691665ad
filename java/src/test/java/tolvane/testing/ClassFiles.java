package tolvane.testing;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;

/**
 * Small edits of compiled classes, for tests that need a runtime class in a
 * shape this JDK does not have: extra int fields on a class, or a class under
 * another name. The constant pool only grows at its end, so every index the
 * code already uses stays valid.
 */
public final class ClassFiles {
    private static final int ACC_PRIVATE = 0x0002;

    private ClassFiles() {}

    /** The class file of a class as the runtime holds it (works for java.base classes too). */
    public static byte[] bytesOf(Class<?> cls) {
        String resource = "/" + cls.getName().replace('.', '/') + ".class";
        try (InputStream in = cls.getResourceAsStream(resource)) {
            if (in == null) {
                throw new IllegalStateException("no class file for " + cls.getName());
            }
            return in.readAllBytes();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The class with private int fields of the given names added. */
    public static byte[] withIntFields(byte[] classFile, String... names) {
        Layout layout = Layout.of(classFile);
        ByteBuffer in = ByteBuffer.wrap(classFile);
        Writer out = new Writer();
        out.bytes(classFile, 0, 8);
        out.u2(layout.poolCount + names.length + 1);
        out.bytes(classFile, 10, layout.poolEnd - 10);
        int first = layout.poolCount;
        for (String name : names) {
            out.utf8(name);
        }
        int descriptor = first + names.length;
        out.utf8("I");
        // access, this, super, interfaces
        int interfaces = in.getShort(layout.poolEnd + 6) & 0xffff;
        int fieldsAt = layout.poolEnd + 8 + 2 * interfaces;
        out.bytes(classFile, layout.poolEnd, fieldsAt - layout.poolEnd);
        out.u2((in.getShort(fieldsAt) & 0xffff) + names.length);
        for (int i = 0; i < names.length; i++) {
            out.u2(ACC_PRIVATE);
            out.u2(first + i);
            out.u2(descriptor);
            out.u2(0);
        }
        out.bytes(classFile, fieldsAt + 2, classFile.length - fieldsAt - 2);
        return out.toByteArray();
    }

    /** The class renamed to {@code internalName} (e.g. "a/b/C"); only its own name changes. */
    public static byte[] renamed(byte[] classFile, String internalName) {
        Layout layout = Layout.of(classFile);
        byte[] copy = classFile.clone();
        ByteBuffer buf = ByteBuffer.wrap(copy);
        int thisClass = buf.getShort(layout.poolEnd + 2) & 0xffff;
        // The class entry now names a new string at the end of the pool.
        buf.putShort(layout.entryOffsets[thisClass] + 1, (short) layout.poolCount);
        Writer out = new Writer();
        out.bytes(copy, 0, 8);
        out.u2(layout.poolCount + 1);
        out.bytes(copy, 10, layout.poolEnd - 10);
        out.utf8(internalName);
        out.bytes(copy, layout.poolEnd, copy.length - layout.poolEnd);
        return out.toByteArray();
    }

    /** Where the constant pool's entries lie. */
    private record Layout(int poolCount, int poolEnd, int[] entryOffsets) {
        static Layout of(byte[] classFile) {
            ByteBuffer buf = ByteBuffer.wrap(classFile);
            if (buf.getInt(0) != 0xCAFEBABE) {
                throw new IllegalArgumentException("not a class file");
            }
            int count = buf.getShort(8) & 0xffff;
            int[] offsets = new int[count];
            int pos = 10;
            for (int i = 1; i < count; i++) {
                offsets[i] = pos;
                int tag = classFile[pos] & 0xff;
                switch (tag) {
                    case 1 -> pos += 3 + (buf.getShort(pos + 1) & 0xffff);
                    case 7, 8, 16, 19, 20 -> pos += 3;
                    case 15 -> pos += 4;
                    case 3, 4, 9, 10, 11, 12, 17, 18 -> pos += 5;
                    case 5, 6 -> {
                        pos += 9;
                        i++; // eight-byte constants take two slots
                    }
                    default -> throw new IllegalArgumentException("constant pool tag " + tag);
                }
            }
            return new Layout(count, pos, offsets);
        }
    }

    private static final class Writer {
        private final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        private final DataOutputStream data = new DataOutputStream(bytes);

        void bytes(byte[] from, int offset, int length) {
            bytes.write(from, offset, length);
        }

        void u2(int value) {
            try {
                data.writeShort(value);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        void utf8(String text) {
            try {
                data.writeByte(1);
                data.writeUTF(text); // u2 length + modified UTF-8: the class-file form
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        byte[] toByteArray() {
            try {
                data.flush();
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
            return bytes.toByteArray();
        }
    }
}
