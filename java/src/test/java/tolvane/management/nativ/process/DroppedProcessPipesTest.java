package tolvane.management.nativ.process;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tolvane.management.nativ.process.ProcessRequest.Redirect;
import tolvane.testing.Descriptors;

/**
 * The pipes of a process whose object is dropped without {@code close()}, and what a pipe
 * nobody asked for keeps once its process has ended: the JDK's processes free their pipes at the
 * end, so code written for them never closes, and must not run out of descriptors here.
 */
class DroppedProcessPipesTest {
    private static final int STARTS = 10_000;

    /** Ten thousand starts, each waited for and dropped: the table ends as it began. */
    @Test
    @Timeout(300)
    void droppedStartsLeaveTheDescriptorTableAsItWas() throws Exception {
        ProcessRequest r = ProcessRequest.of("/bin/echo", "out").standardOutput(Redirect.PIPE)
                .standardError(Redirect.PIPE);
        NativeProcess warm = r.start();
        warm.waitFor();
        warm = null;
        Map<Integer, String> before = Descriptors.own();
        WeakReference<NativeProcess> last = null;
        for (int i = 0; i < STARTS; i++) {
            NativeProcess p = r.start();
            p.waitFor();
            last = new WeakReference<>(p);
        }
        long deadline = System.nanoTime() + Duration.ofSeconds(30).toNanos();
        List<String> opened;
        int count;
        do {
            System.gc();
            Thread.sleep(20);
            opened = Descriptors.pipesOpenedSince(before);
            count = Descriptors.own().size();
        } while ((!opened.isEmpty() || count > before.size() || last.get() != null) && System.nanoTime() < deadline);
        assertEquals(List.of(), opened);
        assertTrue(count <= before.size(), "descriptors before " + before.size() + ", after " + count);
    }

    /** How a stream or channel asked for after the end reads what the child wrote before it. */
    @ParameterizedTest
    @ValueSource(strings = {"stream", "channel", "streamThenChannel", "communicate", "readAllOutput"})
    void whatAnEndedChildWroteIsReadAfterTheEnd(String how) throws Exception {
        byte[] out = new byte[40_000];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) ('a' + i % 26);
        }
        Map<Integer, String> before = Descriptors.own();
        NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "printf %s \"$0\"; printf err >&2", new String(out,
                StandardCharsets.US_ASCII)).standardInput(Redirect.PIPE).standardOutput(Redirect.PIPE)
                .standardError(Redirect.PIPE).start();
        try (p) {
            assertTrue(p.waitFor(Duration.ofSeconds(10)));
            // Ended, none asked for: nothing of the pipes is open any more.
            waitUntil(() -> Descriptors.pipesOpenedSince(before).isEmpty());
            assertEquals(List.of(), Descriptors.pipesOpenedSince(before));
            byte[] read;
            byte[] err = null;
            switch (how) {
                case "stream" -> {
                    read = p.standardOutput().readAllBytes();
                    err = p.standardError().readAllBytes();
                    assertEquals(-1, p.standardOutput().read());
                }
                case "channel" -> {
                    read = readAll(p.standardOutputChannel());
                    err = readAll(p.standardErrorChannel());
                }
                case "streamThenChannel" -> {
                    // The stream reads some, the channel (and the stream through it) the rest, once.
                    InputStream s = p.standardOutput();
                    byte[] first = s.readNBytes(1000);
                    Pipe.SourceChannel ch = p.standardOutputChannel();
                    ByteBuffer all = ByteBuffer.allocate(out.length + 1).put(first);
                    while (ch.read(all) >= 0) {
                        assertTrue(all.position() <= out.length, "read more than was written");
                    }
                    read = java.util.Arrays.copyOf(all.array(), all.position());
                    assertEquals(-1, s.read());
                }
                case "communicate" -> {
                    ProcessOutput o = p.communicate(null);
                    read = o.standardOutput();
                    err = o.standardError();
                    assertEquals(0, p.exitCode());
                }
                default -> read = p.readAllOutput().standardOutput();
            }
            assertArrayEquals(out, read);
            if (err != null) {
                assertEquals("err", new String(err, StandardCharsets.US_ASCII));
            }
            // Standard input was closed at the end: nothing can reach the child any more.
            assertThrows(IOException.class, () -> p.standardInput().write('x'));
        }
        assertEquals(List.of(), Descriptors.pipesOpenedSince(before));
    }

    /** A stream asked for before the end is the caller's: the end leaves it open and unread. */
    @Test
    void aStreamAskedForBeforeTheEndStaysTheCallers() throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/sh", "-c", "echo one; echo two").standardOutput(Redirect.PIPE)
                .start()) {
            InputStream s = p.standardOutput();
            assertTrue(p.waitFor(Duration.ofSeconds(10)));
            assertEquals("one\ntwo\n", new String(s.readAllBytes(), StandardCharsets.US_ASCII));
            s.close();
            assertThrows(IOException.class, s::read);
        }
    }

    /**
     * A pipe that holds more at the end than the process keeps in memory stays open while the
     * object is held (nothing is lost), and closes once it is unreachable.
     */
    @Test
    void aFullerPipeStaysUntilTheObjectIsUnreachable() throws Exception {
        int size = 3 * ProcessPipes.LEFT_BOUND;
        String grow = "import fcntl, os; fcntl.fcntl(1, 1031, 1 << 20); os.write(1, b'y' * " + size + ")";
        Map<Integer, String> before = Descriptors.own();
        NativeProcess p = ProcessRequest.of("/usr/bin/python3", "-c", grow).standardOutput(Redirect.PIPE).start();
        assertTrue(p.waitFor(Duration.ofSeconds(20)));
        assertEquals(0, p.exitCode());
        assertEquals(1, Descriptors.pipesOpenedSince(before).size());
        WeakReference<NativeProcess> ref = new WeakReference<>(p);
        p = null;
        waitUntil(() -> {
            System.gc();
            return ref.get() == null && Descriptors.pipesOpenedSince(before).isEmpty();
        });
        assertEquals(List.of(), Descriptors.pipesOpenedSince(before));

        NativeProcess held = ProcessRequest.of("/usr/bin/python3", "-c", grow).standardOutput(Redirect.PIPE).start();
        try (held) {
            assertTrue(held.waitFor(Duration.ofSeconds(20)));
            assertEquals(size, held.standardOutput().readAllBytes().length);
        }
    }

    private interface Condition {
        boolean holds() throws Exception;
    }

    private static void waitUntil(Condition c) throws Exception {
        long deadline = System.nanoTime() + Duration.ofSeconds(20).toNanos();
        while (!c.holds() && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
    }

    private static byte[] readAll(Pipe.SourceChannel ch) throws IOException {
        try (InputStream in = java.nio.channels.Channels.newInputStream(ch)) {
            return in.readAllBytes();
        }
    }
}
