package tolvane.management.nativ.process;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;
import java.nio.channels.Channels;
import java.nio.channels.Pipe;
import java.nio.channels.SelectableChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;

/**
 * The pipes of one start: the server's ends, which the process object keeps, and the child's
 * ends, which the server closes once the child has them (or the start failed). JDK pipes, so
 * that the server's ends are ordinary selectable channels.
 */
final class ProcessPipes {
    /** A start without pipes. */
    static final ProcessPipes NONE = new ProcessPipes();

    private final Pipe[] pipes = new Pipe[3];
    private final Object[] streams = new Object[3];

    private ProcessPipes() {}

    /**
     * A pipe for each standard stream that {@code wanted} marks; null when none is. What it made
     * is closed again when a later pipe cannot be made.
     */
    static ProcessPipes open(boolean[] wanted) throws IOException {
        if (!wanted[0] && !wanted[1] && !wanted[2]) {
            return NONE;
        }
        ProcessPipes p = new ProcessPipes();
        try {
            for (int i = 0; i < 3; i++) {
                if (wanted[i]) {
                    p.pipes[i] = openPipe();
                }
            }
        } catch (IOException | RuntimeException | Error e) {
            p.closeAll();
            throw e;
        }
        return p;
    }

    /**
     * A JDK pipe whose ends are close-on-exec: the server keeps its end open while other threads
     * start programs, which must not inherit it (the child gets its end by number, explicitly).
     */
    static Pipe openPipe() throws IOException {
        Pipe pipe = Pipe.open();
        int source = StartGlue.descriptorOf(pipe.source());
        int sink = StartGlue.descriptorOf(pipe.sink());
        int r = source < 0 || sink < 0 ? -StartGlue.EBADF : StartGlue.closeOnExec(source);
        if (r == 0) {
            r = StartGlue.closeOnExec(sink);
        }
        if (r != 0) {
            closeQuietly(pipe.source());
            closeQuietly(pipe.sink());
            throw new IOException("cannot make a pipe close-on-exec: " + SupervisionGlue.describe(-r));
        }
        return pipe;
    }

    boolean any() {
        return pipes[0] != null || pipes[1] != null || pipes[2] != null;
    }

    boolean has(int stream) {
        return pipes[stream] != null;
    }

    /** The child's end of the stream's pipe: the read end for input, the write end otherwise. */
    Channel childEnd(int stream) {
        return stream == 0 ? pipes[0].source() : pipes[stream].sink();
    }

    private Channel serverEnd(int stream) {
        return stream == 0 ? pipes[0].sink() : pipes[stream].source();
    }

    void closeChildEnds() {
        for (int i = 0; i < 3; i++) {
            if (pipes[i] != null) {
                closeQuietly(childEnd(i));
            }
        }
    }

    void closeAll() {
        closeChildEnds();
        for (int i = 0; i < 3; i++) {
            if (pipes[i] != null) {
                closeQuietly(serverEnd(i));
            }
        }
    }

    Pipe.SinkChannel inputChannel() {
        return (Pipe.SinkChannel) end(0, "standard input");
    }

    Pipe.SourceChannel outputChannel(int stream) {
        return (Pipe.SourceChannel) end(stream, stream == 1 ? "standard output" : "standard error");
    }

    private Channel end(int stream, String name) {
        if (pipes[stream] == null) {
            throw new IllegalStateException(name + " is not a pipe (ask for Redirect.PIPE)");
        }
        return serverEnd(stream);
    }

    synchronized OutputStream inputStream() {
        if (streams[0] == null) {
            streams[0] = Channels.newOutputStream(inputChannel());
        }
        return (OutputStream) streams[0];
    }

    synchronized InputStream outputStream(int stream) {
        if (streams[stream] == null) {
            streams[stream] = Channels.newInputStream(outputChannel(stream));
        }
        return (InputStream) streams[stream];
    }

    /**
     * Writes {@code input} to the child's standard input and closes it, and reads standard output
     * and error to their ends, all at once in this thread (one selector): whichever pipe the child
     * waits on is served, so neither side can block the other. A child that stops reading its
     * input (closes it, or ends) ends the writing, as a broken pipe does. Every pipe is closed
     * afterwards. Returns what output and error gave (empty for a stream that is no pipe).
     */
    byte[][] exchange(byte[] input) throws IOException {
        if (input != null && pipes[0] == null) {
            throw new IllegalStateException("standard input is not a pipe (ask for Redirect.PIPE)");
        }
        ByteArrayOutputStream[] read = {null, new ByteArrayOutputStream(), new ByteArrayOutputStream()};
        try (Selector selector = Selector.open()) {
            int active = 0;
            ByteBuffer toWrite = ByteBuffer.wrap(input == null ? new byte[0] : input);
            if (pipes[0] != null && pipes[0].sink().isOpen()) {
                if (toWrite.hasRemaining()) {
                    register(pipes[0].sink(), selector, SelectionKey.OP_WRITE);
                    active++;
                } else {
                    pipes[0].sink().close();
                }
            }
            for (int i = 1; i < 3; i++) {
                if (pipes[i] != null && pipes[i].source().isOpen()) {
                    register(pipes[i].source(), selector, SelectionKey.OP_READ).attach(read[i]);
                    active++;
                }
            }
            ByteBuffer buffer = ByteBuffer.allocateDirect(64 * 1024);
            byte[] copy = new byte[buffer.capacity()];
            while (active > 0) {
                selector.select();
                for (SelectionKey key : selector.selectedKeys()) {
                    if (!key.isValid()) {
                        continue;
                    }
                    if (key.isWritable()) {
                        Pipe.SinkChannel sink = (Pipe.SinkChannel) key.channel();
                        boolean done;
                        try {
                            sink.write(toWrite);
                            done = !toWrite.hasRemaining();
                        } catch (IOException brokenPipe) {
                            done = true;  // the child reads no more
                        }
                        if (done) {
                            key.cancel();
                            sink.close();
                            active--;
                        }
                    } else if (key.isReadable()) {
                        Pipe.SourceChannel source = (Pipe.SourceChannel) key.channel();
                        buffer.clear();
                        int n = source.read(buffer);
                        if (n < 0) {
                            key.cancel();
                            source.close();
                            active--;
                        } else {
                            buffer.flip();
                            buffer.get(copy, 0, n);
                            ((ByteArrayOutputStream) key.attachment()).write(copy, 0, n);
                        }
                    }
                }
                selector.selectedKeys().clear();
            }
        }
        return new byte[][] {read[1].toByteArray(), read[2].toByteArray()};
    }

    private static SelectionKey register(SelectableChannel channel, Selector selector, int ops) throws IOException {
        channel.configureBlocking(false);
        return channel.register(selector, ops);
    }

    static void closeQuietly(Channel channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // A pipe end's close cannot fail in a way anyone could act on.
        }
    }
}
