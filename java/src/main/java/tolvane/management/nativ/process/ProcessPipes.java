package tolvane.management.nativ.process;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.channels.Pipe;
import java.nio.channels.ReadableByteChannel;
import java.nio.channels.SelectableChannel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.WritableByteChannel;
import java.nio.channels.spi.SelectorProvider;
import java.nio.charset.Charset;
import java.util.Objects;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Consumer;
import tolvane.management.nativ.process.exception.StartFailedException;
import tolvane.management.nativ.process.exception.OutOfFileHandlesException;
import tolvane.management.nativ.process.exception.ProcessOpException;

/**
 * The pipes of one start: the server's ends, which the process object keeps, and the child's
 * ends, which the server closes once the child has them (or the start failed). The pipes are
 * bare descriptors, close-on-exec, until the caller asks for a stream or a channel: a start whose
 * pipes nobody reads makes no Java object for them.
 *
 * <p>An end that is still bare when the process ends is closed then, as the JDK's process
 * streams are: an output end first takes what its pipe holds (up to {@link #LEFT_BOUND} bytes),
 * which its stream or channel, when asked for later, reads before the end of the data. Nothing
 * else can reach such an end: the child has gone, and what its descendants write later goes to a
 * pipe nobody will read. An end whose pipe holds more stays open, and is closed once the process
 * object is unreachable too ({@link #dropUnreached()}). An end whose stream or channel was asked
 * for belongs to whoever holds that stream or channel, to close as any stream.
 */
final class ProcessPipes {
    /**
     * The most an output end takes into memory when the process ends: what a pipe of the usual
     * default size holds (16 pages of 4 KB; a system of larger pages makes larger pipes, whose
     * fuller ends then stay open), and what a new pipe (a channel asked for later) takes at once.
     */
    static final int LEFT_BOUND = 64 * 1024;

    /** A start without pipes. */
    static final ProcessPipes NONE = new ProcessPipes(new int[] {-1, -1, -1, -1, -1, -1});

    /** The child's ends by stream (the read end of input, the write end of output and error). */
    private final int[] childEnds = {-1, -1, -1};
    /** The server's ends by stream; null where the stream is no pipe. */
    private final End[] serverEnds = new End[3];

    private ProcessPipes(int[] ends) {
        for (int i = 0; i < 3; i++) {
            int read = ends[2 * i];
            int write = ends[2 * i + 1];
            if (read >= 0) {
                childEnds[i] = i == 0 ? read : write;
                serverEnds[i] = new End(i == 0 ? write : read, i != 0);
            }
        }
    }

    /**
     * A pipe for each standard stream that {@code wanted} marks; {@link #NONE} when none is.
     *
     * @throws PipeException naming the system's reason when a pipe cannot be made; none is left
     */
    static ProcessPipes open(boolean[] wanted) throws PipeException {
        int mask = (wanted[0] ? 1 : 0) | (wanted[1] ? 2 : 0) | (wanted[2] ? 4 : 0);
        if (mask == 0) {
            return NONE;
        }
        return new ProcessPipes(make(mask));
    }

    /** One pipe: its read end, then its write end. */
    static int[] openLink() throws PipeException {
        int[] ends = make(1);
        return new int[] {ends[0], ends[1]};
    }

    private static int[] make(int mask) throws PipeException {
        int[] ends = {-1, -1, -1, -1, -1, -1};
        int error = StartGlue.openPipes(mask, ends);
        if (error != 0) {
            throw new PipeException(error);
        }
        return ends;
    }

    /** A pipe that could not be made, with the system's errno. */
    static final class PipeException extends IOException {
        private static final long serialVersionUID = 1L;
        final int errno;

        PipeException(int errno) {
            super(SupervisionGlue.describe(errno));
            this.errno = errno;
        }

        /** The start's failure: "SUBJECT: cannot make a pipe: REASON", typed by the errno. */
        StartFailedException asStartFailure(String subject) {
            String message = subject + ": cannot make a pipe: " + getMessage();
            return errno == SupervisionGlue.EMFILE || errno == SupervisionGlue.ENFILE
                    ? new OutOfFileHandlesException(message, errno, this) : new ProcessOpException(message, errno, this);
        }
    }

    static void closeDescriptors(int... fds) {
        StartGlue.closeDescriptors(fds);
    }

    boolean has(int stream) {
        return serverEnds[stream] != null;
    }

    /** The child's end of the stream's pipe, by number, until {@link #closeChildEnds()}. */
    int childEnd(int stream) {
        return childEnds[stream];
    }

    void closeChildEnds() {
        if (this != NONE) {
            synchronized (childEnds) {
                StartGlue.closeDescriptors(childEnds);
            }
        }
    }

    void closeAll() {
        closeChildEnds();
        for (End e : serverEnds) {
            if (e != null) {
                e.close();
            }
        }
    }

    /** The process has ended: every end still bare closes, an output end keeping what its pipe holds. */
    void processEnded() {
        for (End e : serverEnds) {
            if (e != null) {
                e.processEnded();
            }
        }
    }

    /**
     * The process has ended and its object is unreachable: every end whose stream or channel was
     * never asked for closes (and lets go of what it kept); the others are their holders'.
     */
    void dropUnreached() {
        for (End e : serverEnds) {
            if (e != null) {
                e.closeIfBare();
            }
        }
    }

    Pipe.SinkChannel inputChannel() {
        return (Pipe.SinkChannel) end(0, "standard input").channel();
    }

    Pipe.SourceChannel outputChannel(int stream) {
        return (Pipe.SourceChannel) end(stream, stream == 1 ? "standard output" : "standard error").channel();
    }

    OutputStream inputStream() {
        return (OutputStream) end(0, "standard input").stream();
    }

    InputStream outputStream(int stream) {
        return (InputStream) end(stream, stream == 1 ? "standard output" : "standard error").stream();
    }

    private End end(int stream, String name) {
        if (serverEnds[stream] == null) {
            throw new IllegalStateException(name + " is not a pipe (ask for Redirect.PIPE)");
        }
        return serverEnds[stream];
    }

    /**
     * The server's end of one pipe. It is a bare descriptor until a stream or a channel is asked
     * for; both then share one {@code FileDescriptor}. Once the channel exists, the stream reads or
     * writes through it: the channel may be closed by itself, and the runtime does not always
     * mark the shared descriptor closed then, so a stream that used the number itself could reach
     * another file that has the number by then.
     */
    private static final class End {
        private final boolean readEnd;
        private int fd;
        private FileDescriptor descriptor;
        private SelectableChannel channel;
        private PipeStream stream;
        private boolean closed;
        /** The descriptor was closed when the process ended (by {@link #processEnded()}). */
        private boolean drained;
        /** What an output pipe held then, until a stream or channel takes it. */
        private byte[] left;

        End(int fd, boolean readEnd) {
            this.fd = fd;
            this.readEnd = readEnd;
        }

        private FileDescriptor descriptor() {
            if (descriptor == null) {
                descriptor = StartGlue.newDescriptor(fd);
            }
            return descriptor;
        }

        synchronized Channel channel() {
            if (channel == null) {
                try {
                    if (closed) {
                        channel = closedChannel(readEnd);
                    } else if (drained) {
                        channel = readEnd ? pipeHolding(stream != null ? ((LeftInput) stream).rest() : left)
                                : closedChannel(false);
                        left = null;
                    } else {
                        channel = madeChannel();
                    }
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
                if (stream != null) {
                    stream.routeThrough(channel);
                }
            }
            return channel;
        }

        private SelectableChannel madeChannel() throws IOException {
            SelectableChannel c = StartGlue.pipeChannel(SelectorProvider.provider(), descriptor(), readEnd);
            if (c == null) {
                throw new UnsupportedOperationException("this Java runtime makes no pipe channel of a descriptor");
            }
            return c;
        }

        /** An end closed before its channel was asked for: a closed channel of the same kind. */
        private static SelectableChannel closedChannel(boolean readEnd) throws IOException {
            Pipe p = Pipe.open();
            p.source().close();
            p.sink().close();
            return readEnd ? p.source() : p.sink();
        }

        synchronized Object stream() {
            if (stream == null) {
                if (drained && readEnd && channel == null && !closed) {
                    stream = new LeftInput(left, this);
                    left = null;
                    return stream;
                }
                FileDescriptor d = closed || drained ? new FileDescriptor() : descriptor();
                stream = readEnd ? new PipeInput(d, this) : new PipeOutput(d, this);
                if (channel != null) {
                    stream.routeThrough(channel);
                }
            }
            return stream;
        }

        /**
         * The process has ended. A bare input end closes (nobody reads it any more); a bare output
         * end takes what its pipe holds, when that is at most {@link #LEFT_BOUND} bytes, and
         * closes. An end with a stream or channel is left to their holder.
         */
        synchronized void processEnded() {
            if (closed || drained || channel != null || stream != null) {
                return;
            }
            if (readEnd) {
                // Nobody else reads a bare end, so what the count says is there stays there and
                // the reads below cannot block.
                try {
                    FileInputStream in = new FileInputStream(descriptor());
                    int held = in.available();
                    if (held > LEFT_BOUND) {
                        return;
                    }
                    // The file stream's own readNBytes asks for a position, which a pipe has not.
                    byte[] taken = new byte[held];
                    int n = 0;
                    for (int r; n < held && (r = in.read(taken, n, held - n)) > 0;) {
                        n += r;
                    }
                    left = n == held ? taken : java.util.Arrays.copyOf(taken, n);
                    in.close();  // marks the shared descriptor object closed as well
                } catch (IOException unreadable) {
                    return;  // stays as it is; closed with the process object
                }
            } else {
                closeDescriptors(fd);
            }
            fd = -1;
            drained = true;
        }

        /** Closes the end unless a stream or channel of it was handed out. */
        synchronized void closeIfBare() {
            if (stream == null && channel == null) {
                close();
            }
        }

        void close() {
            Channel c;
            PipeStream s;
            synchronized (this) {
                if (closed) {
                    return;
                }
                closed = true;
                left = null;
                c = channel;
                s = stream;
                if (c == null && s == null) {
                    closeDescriptors(fd);
                }
                fd = -1;
            }
            try {
                if (c != null) {
                    c.close();
                } else if (s != null) {
                    s.closeDescriptor();
                }
            } catch (IOException ignored) {
                // A pipe end's close cannot fail in a way anyone could act on.
            }
        }
    }

    /**
     * A pipe's read end that yields {@code bytes} and then the end of the data: the channel of an
     * output end that was closed when the process ended. A new pipe takes {@link #LEFT_BOUND}
     * bytes at once; where the system makes it smaller (a user over its pipe allowance), a
     * thread of its own writes the rest.
     */
    private static SelectableChannel pipeHolding(byte[] bytes) throws IOException {
        Pipe p = Pipe.open();
        Pipe.SinkChannel sink = p.sink();
        ByteBuffer rest = ByteBuffer.wrap(bytes);
        sink.configureBlocking(false);
        sink.write(rest);
        if (!rest.hasRemaining()) {
            sink.close();
            return p.source();
        }
        sink.configureBlocking(true);
        Thread feeder = new Thread(() -> {
            try {
                while (rest.hasRemaining()) {
                    sink.write(rest);
                }
            } catch (IOException readerGone) {
                // The channel was closed before it read everything.
            } finally {
                closeQuietly(sink);
            }
        }, "tolvane-pipe-remainder");
        feeder.setDaemon(true);
        feeder.start();
        return p.source();
    }

    /**
     * The stream of an output end closed when the process ended: what the pipe held then, and
     * then the end of the data. Once the end's channel is asked for, it reads through the
     * channel, which holds what this stream had not read.
     */
    private static final class LeftInput extends InputStream implements PipeStream {
        private final End end;
        private byte[] bytes;
        private int next;
        private boolean closed;
        private volatile InputStream viaChannel;

        LeftInput(byte[] bytes, End end) {
            this.bytes = bytes;
            this.end = end;
        }

        /** What is not read yet; from now on this stream reads through the channel. Holding the end's lock. */
        byte[] rest() {
            byte[] r = java.util.Arrays.copyOfRange(bytes, next, bytes.length);
            bytes = new byte[0];
            next = 0;
            return r;
        }

        @Override
        public void routeThrough(Channel channel) {
            viaChannel = Channels.newInputStream((ReadableByteChannel) channel);
        }

        /** The channel's stream once there is one, else null (holding the end's lock). */
        private InputStream routed() throws IOException {
            InputStream v = viaChannel;
            if (v == null && closed) {
                throw new IOException("Stream Closed");
            }
            return v;
        }

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            int n = read(one, 0, 1);
            return n < 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            Objects.checkFromIndexSize(off, len, b.length);
            InputStream v;
            synchronized (end) {
                v = routed();
                if (v == null) {
                    if (len == 0) {
                        return 0;
                    }
                    int n = Math.min(len, bytes.length - next);
                    if (n == 0) {
                        return -1;
                    }
                    System.arraycopy(bytes, next, b, off, n);
                    next += n;
                    return n;
                }
            }
            return v.read(b, off, len);
        }

        @Override
        public int available() throws IOException {
            InputStream v;
            synchronized (end) {
                v = routed();
                if (v == null) {
                    return bytes.length - next;
                }
            }
            return v.available();
        }

        @Override
        public void close() {
            end.close();
        }

        @Override
        public void closeDescriptor() {
            synchronized (end) {
                closed = true;
                bytes = new byte[0];
            }
        }
    }

    /** What the two streams of an end share: the switch to the channel, the close of the end. */
    private interface PipeStream {
        void routeThrough(Channel channel);

        void closeDescriptor() throws IOException;
    }

    /**
     * The read end of a pipe as a stream, the JDK's own kind for a child's pipe: a blocking read
     * of the descriptor, which an interrupt does not close (until the channel exists). Closing it
     * closes the end. What the file stream does by the file's length or position (reading all,
     * skipping, transferring) is done by reading here: a pipe has neither.
     */
    private static final class PipeInput extends FileInputStream implements PipeStream {
        private static final int CHUNK = 64 * 1024;
        private final End end;
        private volatile InputStream viaChannel;

        PipeInput(FileDescriptor fd, End end) {
            super(fd);
            this.end = end;
        }

        @Override
        public void routeThrough(Channel channel) {
            viaChannel = Channels.newInputStream((ReadableByteChannel) channel);
        }

        @Override
        public int read() throws IOException {
            InputStream v = viaChannel;
            return v != null ? v.read() : super.read();
        }

        @Override
        public int read(byte[] b) throws IOException {
            return read(b, 0, b.length);
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            InputStream v = viaChannel;
            return v != null ? v.read(b, off, len) : super.read(b, off, len);
        }

        @Override
        public int available() throws IOException {
            InputStream v = viaChannel;
            return v != null ? v.available() : super.available();
        }

        @Override
        public byte[] readAllBytes() throws IOException {
            return readNBytes(Integer.MAX_VALUE);
        }

        @Override
        public byte[] readNBytes(int len) throws IOException {
            if (len < 0) {
                throw new IllegalArgumentException("len < 0");
            }
            ByteArrayOutputStream all = new ByteArrayOutputStream();
            byte[] buffer = new byte[Math.min(len, CHUNK)];
            int left = len;
            int n;
            while (left > 0 && (n = read(buffer, 0, Math.min(left, buffer.length))) >= 0) {
                all.write(buffer, 0, n);
                left -= n;
            }
            return all.toByteArray();
        }

        @Override
        public long skip(long n) throws IOException {
            byte[] buffer = new byte[(int) Math.min(Math.max(n, 0), CHUNK)];
            long skipped = 0;
            int r;
            while (skipped < n && (r = read(buffer, 0, (int) Math.min(n - skipped, buffer.length))) >= 0) {
                skipped += r;
            }
            return skipped;
        }

        @Override
        public long transferTo(OutputStream out) throws IOException {
            Objects.requireNonNull(out, "out");
            byte[] buffer = new byte[CHUNK];
            long total = 0;
            int n;
            while ((n = read(buffer)) >= 0) {
                out.write(buffer, 0, n);
                total += n;
            }
            return total;
        }

        /** A pipe is no file: its channel is {@link NativeProcess#standardOutputChannel()}. */
        @Override
        public FileChannel getChannel() {
            throw new UnsupportedOperationException("a pipe has no file channel; ask the process for its pipe channel");
        }

        @Override
        public void close() {
            end.close();
        }

        @Override
        public void closeDescriptor() throws IOException {
            super.close();
        }
    }

    /**
     * The write end of a pipe as a stream: blocking, unbuffered writes of the descriptor (through
     * the channel once it exists). Closing it closes the end, which the child reads as its end of
     * input.
     */
    private static final class PipeOutput extends FileOutputStream implements PipeStream {
        private final End end;
        private volatile OutputStream viaChannel;

        PipeOutput(FileDescriptor fd, End end) {
            super(fd);
            this.end = end;
        }

        @Override
        public void routeThrough(Channel channel) {
            viaChannel = Channels.newOutputStream((WritableByteChannel) channel);
        }

        @Override
        public void write(int b) throws IOException {
            OutputStream v = viaChannel;
            if (v != null) {
                v.write(b);
            } else {
                super.write(b);
            }
        }

        @Override
        public void write(byte[] b) throws IOException {
            write(b, 0, b.length);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            OutputStream v = viaChannel;
            if (v != null) {
                v.write(b, off, len);
            } else {
                super.write(b, off, len);
            }
        }

        /** A pipe is no file: its channel is {@link NativeProcess#standardInputChannel()}. */
        @Override
        public FileChannel getChannel() {
            throw new UnsupportedOperationException("a pipe has no file channel; ask the process for its pipe channel");
        }

        @Override
        public void close() {
            end.close();
        }

        @Override
        public void closeDescriptor() throws IOException {
            super.close();
        }
    }

    /** What an exchange has written and read so far; kept when it runs out of time. */
    private ByteBuffer pendingInput;
    private OutputCollector[] gathered;
    /** Consumers of the lines of standard output and error, by stream; null where none. */
    private final Consumer<?>[] lineConsumers = new Consumer<?>[3];
    private final Charset[] lineCharsets = new Charset[3];

    /** Hands the lines of output {@code stream} (1 or 2) to {@code lines} whenever an exchange reads it. */
    synchronized void lineConsumer(int stream, Consumer<String> lines, Charset charset) {
        lineConsumers[stream] = lines;
        lineCharsets[stream] = charset;
    }

    @SuppressWarnings("unchecked")
    private OutputCollector collector(int stream, long limit) {
        return lineConsumers[stream] == null ? OutputCollector.keeping(limit)
                : OutputCollector.lines((Consumer<String>) lineConsumers[stream], lineCharsets[stream]);
    }

    /** What the exchanges have read so far, as {@link #exchange} returns it. */
    synchronized byte[][] collected() {
        if (gathered == null) {
            return new byte[][] {new byte[0], new byte[0], null};
        }
        boolean truncated = gathered[1].truncated() || gathered[2].truncated();
        return new byte[][] {gathered[1].bytes(), gathered[2].bytes(), truncated ? new byte[0] : null};
    }

    /**
     * Writes {@code input} to the child's standard input and closes it, and reads standard output
     * and error to their ends, all at once in this thread (one selector): whichever pipe the child
     * waits on is served, so neither side can block the other. A child that stops reading its
     * input (closes it, or ends) ends the writing, as a broken pipe does. Every pipe is closed
     * afterwards. Returns what output and error gave (empty for a stream that is no pipe).
     *
     * <p>With a deadline ({@link System#nanoTime()}, or {@code Long.MAX_VALUE} for none) that
     * passes first, it throws {@link TimeoutException} and keeps what it has written and read:
     * the next call goes on from there (its {@code input} is then ignored, as the first call's
     * input is still being written) and returns everything.
     *
     * <p>The first call decides what is kept of each output: at most {@code limit} bytes (a third
     * element, not null, says that bytes were dropped), or nothing for a stream whose lines go to
     * a consumer.
     */
    synchronized byte[][] exchange(byte[] input, long deadline, long limit) throws IOException, TimeoutException {
        if (input != null && serverEnds[0] == null) {
            throw new IllegalStateException("standard input is not a pipe (ask for Redirect.PIPE)");
        }
        if (this == NONE) {
            return new byte[][] {new byte[0], new byte[0], null};  // shared by every start without pipes: no state
        }
        if (gathered == null) {
            pendingInput = ByteBuffer.wrap(input == null ? new byte[0] : input);
            gathered = new OutputCollector[] {null, collector(1, limit), collector(2, limit)};
        }
        ByteBuffer toWrite = pendingInput;
        try {
            select(toWrite, deadline);
        } finally {
            // Back to blocking, for a caller that goes on with the streams after a time-out (the
            // selector, closed by now, has let go of the channels).
            for (End e : serverEnds) {
                if (e != null) {
                    SelectableChannel c = (SelectableChannel) e.channel();
                    if (c.isOpen()) {
                        c.configureBlocking(true);
                    }
                }
            }
        }
        return collected();
    }

    private void select(ByteBuffer toWrite, long deadline) throws IOException, TimeoutException {
        try (Selector selector = Selector.open()) {
            int active = 0;
            if (serverEnds[0] != null) {
                Pipe.SinkChannel sink = inputChannel();
                if (sink.isOpen()) {
                    if (toWrite.hasRemaining()) {
                        register(sink, selector, SelectionKey.OP_WRITE);
                        active++;
                    } else {
                        sink.close();
                    }
                }
            }
            for (int i = 1; i < 3; i++) {
                if (serverEnds[i] != null) {
                    Pipe.SourceChannel source = outputChannel(i);
                    if (source.isOpen()) {
                        register(source, selector, SelectionKey.OP_READ).attach(gathered[i]);
                        active++;
                    }
                }
            }
            ByteBuffer buffer = ByteBuffer.allocateDirect(64 * 1024);
            byte[] copy = new byte[buffer.capacity()];
            while (active > 0) {
                // A selector wakes at an interrupt and leaves the flag set; a read of a pipe's
                // channel with the flag set would close it. Neither may go round again.
                if (Thread.interrupted()) {
                    throw new InterruptedIOException("interrupted while the pipes were read");
                }
                if (deadline == Long.MAX_VALUE) {
                    selector.select();
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        throw new TimeoutException("the pipes were still open when the time-out ran out");
                    }
                    // select(0) would wait for ever; a time-out under a millisecond waits one.
                    selector.select(Math.max(1, TimeUnit.NANOSECONDS.toMillis(left)));
                }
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
                            ((OutputCollector) key.attachment()).finish();
                        } else {
                            buffer.flip();
                            buffer.get(copy, 0, n);
                            ((OutputCollector) key.attachment()).write(copy, 0, n);
                        }
                    }
                }
                selector.selectedKeys().clear();
            }
        }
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
