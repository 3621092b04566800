package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.ECONNRESET;
import static orvant.unix.TestSupport.EPIPE;
import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.assertSocketClosed;
import static orvant.unix.TestSupport.assertUnixError;
import static orvant.unix.TestSupport.fd;
import static orvant.unix.TestSupport.inBackground;
import static orvant.unix.TestSupport.nothingQueued;
import static orvant.unix.TestSupport.pattern;
import static orvant.unix.TestSupport.readToEnd;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.SocketTimeoutException;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import orvant.unix.TestSupport.Connection;
import orvant.unix.TestSupport.DescriptorFiller;
import orvant.unix.TestSupport.Raw;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The input and output streams of a connection, as a java.net.Socket user expects them. */
class StreamTest {
    private static final byte UNTOUCHED = (byte) 0xA5;
    /** What another thread writes into an array while a call on it is blocked. */
    private static final byte CHANGED = (byte) 0x5A;

    /**
     * The writer sends a region of a larger array and closes; the reader reads
     * into a region of another array until end of stream. Sizes straddle the
     * scratch arrays (64 KiB) and the socket's send buffer (208 KiB).
     */
    @ParameterizedTest(name = "{0} bytes, from offset {1} into offset {2}")
    @CsvSource({
        "0,        0,  0",
        "1,        0,  0",
        "1,        5,  9",
        "100,      3,  1",
        "65535,    1,  2",
        "65536,    0,  7",
        "65537,    13, 0",
        "212993,   7,  5",
        "1048576,  0,  0",
        "5242883,  11, 3",
    })
    void bytesArriveExactlyAndNothingOutsideTheRegionChanges(int size, int writeOffset, int readOffset) throws Exception {
        byte[] source = pattern(writeOffset + size + 17, size);
        byte[] sourceBefore = source.clone();
        byte[] target = new byte[readOffset + size + 23];
        Arrays.fill(target, UNTOUCHED);
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> writer = inBackground(() -> {
                c.client().getOutputStream().write(source, writeOffset, size);
                c.client().close();
                return null;
            });
            InputStream in = c.peer().getInputStream();
            int got = 0;
            while (true) {
                int n = in.read(target, readOffset + got, size - got == 0 ? 1 : size - got);
                if (n == -1) {
                    break;
                }
                assertTrue(n > 0 && got + n <= size, "read " + n + " after " + got);
                got += n;
            }
            writer.get(30, TimeUnit.SECONDS);
            assertEquals(size, got);
        }
        assertArrayEquals(sourceBefore, source, "the source is unchanged");
        assertArrayEquals(Arrays.copyOfRange(source, writeOffset, writeOffset + size),
                Arrays.copyOfRange(target, readOffset, readOffset + size));
        for (int i = 0; i < target.length; i++) {
            if (i < readOffset || i >= readOffset + size) {
                assertEquals(UNTOUCHED, target[i], "byte " + i + " lies outside the region");
            }
        }
    }

    @Test
    void endOfStreamIsMinusOneEveryTime() throws Exception {
        try (Connection c = Connection.open()) {
            c.client().getOutputStream().write(new byte[] {1, 2});
            c.client().close();
            InputStream in = c.peer().getInputStream();
            byte[] buffer = new byte[10];
            assertEquals(2, in.read(buffer));
            assertEquals(-1, in.read(buffer));
            assertEquals(-1, in.read());
            c.peer().setSoTimeout(60_000);
            assertTimeoutPreemptively(ofSeconds(10), () -> assertEquals(-1, in.read(buffer, 3, 4)), "not after the timeout");
        }
    }

    @Test
    void singleBytesTravelAsZeroTo255() throws Exception {
        try (Connection c = Connection.open()) {
            OutputStream out = c.client().getOutputStream();
            for (int b : new int[] {0, 0x7F, 0x80, 0xFF, 0x1FF, -1}) {
                out.write(b);
            }
            InputStream in = c.peer().getInputStream();
            for (int expected : new int[] {0, 0x7F, 0x80, 0xFF, 0xFF, 0xFF}) {
                assertEquals(expected, in.read());
            }
        }
    }

    /** Nothing is queued and no timeout set: a read that reached the kernel would block for ever. */
    @Test
    void aReadOfZeroBytesReturnsZeroAtOnce() throws Throwable {
        try (Connection c = Connection.open()) {
            InputStream in = c.peer().getInputStream();
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                assertEquals(0, in.read(new byte[10], 4, 0));
                assertEquals(0, in.read(new byte[0]));
            });
            c.client().getOutputStream().write(new byte[0]);
            c.client().getOutputStream().write(new byte[10], 10, 0);
            assertTrue(nothingQueued(c.peer()), "a write of zero bytes sends nothing");
        }
    }

    static Stream<Arguments> badRegions() {
        return Stream.of(
                Arguments.of(10, -1, 1),
                Arguments.of(10, 0, -1),
                Arguments.of(10, 0, 11),
                Arguments.of(10, 10, 1),
                Arguments.of(10, 5, 6),
                Arguments.of(10, 11, 0),
                Arguments.of(10, Integer.MAX_VALUE, 1),
                Arguments.of(10, 1, Integer.MAX_VALUE),
                Arguments.of(0, 0, 1));
    }

    /** The library checks no region, so a bad one must stop in Java: nothing sent, nothing taken. */
    @ParameterizedTest(name = "array of {0}, offset {1}, length {2}")
    @MethodSource("badRegions")
    void aRegionOutsideTheArrayIsRefusedBeforeAnyTransfer(int arrayLength, int offset, int length) throws Throwable {
        try (Connection c = Connection.open()) {
            byte[] array = new byte[arrayLength];
            assertThrows(IndexOutOfBoundsException.class, () -> c.client().getOutputStream().write(array, offset, length));
            assertTrue(nothingQueued(c.peer()), "nothing was sent");

            c.client().getOutputStream().write(42);
            assertThrows(IndexOutOfBoundsException.class, () -> c.peer().getInputStream().read(array, offset, length));
            assertEquals(42, c.peer().getInputStream().read(), "the queued byte is still there");
        }
    }

    @Test
    void aNullArrayIsRefused() throws Exception {
        try (Connection c = Connection.open()) {
            assertThrows(NullPointerException.class, () -> c.client().getOutputStream().write(null, 0, 1));
            assertThrows(NullPointerException.class, () -> c.client().getOutputStream().write((byte[]) null));
            assertThrows(NullPointerException.class, () -> c.peer().getInputStream().read(null, 0, 1));
            assertConnected(c.client(), c.peer());
        }
    }

    @Test
    void aTimedOutReadThrowsAndLeavesTheSocketUsable() throws Exception {
        try (Connection c = Connection.open()) {
            c.peer().setSoTimeout(200);
            assertEquals(200, c.peer().getSoTimeout());
            InputStream in = c.peer().getInputStream();
            long start = System.nanoTime();
            assertThrows(SocketTimeoutException.class, () -> in.read(new byte[10]));
            assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(200), "waited the whole timeout");
            assertThrows(SocketTimeoutException.class, in::read);

            c.client().getOutputStream().write(new byte[] {5, 6, 7});
            byte[] buffer = new byte[10];
            assertEquals(3, in.read(buffer));
            assertArrayEquals(new byte[] {5, 6, 7}, Arrays.copyOf(buffer, 3));
            assertConnected(c.client(), c.peer());
            c.peer().setSoTimeout(0);
            assertEquals(0, c.peer().getSoTimeout());
        }
    }

    /** What is queued for the peer to read before the call under test. */
    interface Queue {
        void prepare(Connection c) throws Exception;
    }

    static Stream<Arguments> queuedBeforeTheDeadline() {
        return Stream.of(
                Arguments.of("3 bytes queued", 3, (Queue) c -> c.client().getOutputStream().write(new byte[] {1, 2, 3})),
                Arguments.of("end of stream", -1, (Queue) c -> c.client().close()),
                Arguments.of("nothing queued", null, (Queue) c -> { }));
    }

    /**
     * A read whose deadline passed before it first looked at the socket (its
     * thread ran late) still takes what is there; only with nothing there
     * does it time out, and then at once.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("queuedBeforeTheDeadline")
    void aReadPastItsDeadlineStillTakesWhatIsThere(String label, Integer expected, Queue queue) throws Throwable {
        try (Connection c = Connection.open()) {
            queue.prepare(c);
            byte[] buffer = new byte[10];
            long passed = System.nanoTime() - TimeUnit.SECONDS.toNanos(1);
            ConnectionCore connection = c.peer().connection();
            if (expected == null) {
                assertTimeoutPreemptively(ofSeconds(10), () -> assertThrows(SocketTimeoutException.class,
                        () -> connection.receive(USInputStream::native_recv, buffer, 0, 10, 0, passed)));
            } else {
                assertEquals(expected, connection.receive(USInputStream::native_recv, buffer, 0, 10, 0, passed));
            }
        }
    }

    /** A timeout in milliseconds that no jint of microseconds holds still waits, and still ends with the data. */
    @ParameterizedTest(name = "timeout {0} ms")
    @ValueSource(ints = {2_148_000, Integer.MAX_VALUE})
    void aVeryLongTimeoutStillDeliversData(int millis) throws Exception {
        try (Connection c = Connection.open()) {
            c.peer().setSoTimeout(millis);
            CompletableFuture<Void> later = inBackground(() -> {
                Thread.sleep(200);
                c.client().getOutputStream().write(new byte[] {9, 8});
                return null;
            });
            byte[] buffer = new byte[4];
            assertTimeoutPreemptively(ofSeconds(10), () -> assertEquals(2, c.peer().getInputStream().read(buffer)));
            assertArrayEquals(new byte[] {9, 8}, Arrays.copyOf(buffer, 2));
            later.get();
        }
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(ints = {-1, Integer.MIN_VALUE})
    void aNegativeTimeoutIsRefused(int millis) throws Exception {
        try (Connection c = Connection.open()) {
            c.peer().setSoTimeout(300);
            assertThrows(IllegalArgumentException.class, () -> c.peer().setSoTimeout(millis));
            assertEquals(300, c.peer().getSoTimeout(), "the old timeout stays");
        }
    }

    @Test
    void writingToAPeerThatHasGoneGivesEpipeAndTheVmLivesOn() throws Exception {
        try (Connection c = Connection.open()) {
            c.peer().close();
            USOutputStream out = c.client().getOutputStream();
            assertUnixError(EPIPE, "Broken pipe", () -> out.write(new byte[] {1, 2, 3}));
            assertUnixError(EPIPE, "Broken pipe", () -> out.write(4));
            assertUnixError(EPIPE, "Broken pipe", () -> out.write(new byte[][] {{1}, {2, 3}}));
            assertUnixError(EPIPE, "Broken pipe", () -> out.write(new byte[1 << 20]));
        }
        try (Connection c = Connection.open()) {
            assertConnected(c.client(), c.peer());
        }
    }

    /** The peer goes while a large write is blocked on a full buffer: the write ends with the kernel's error. */
    @Test
    void aPeerThatGoesDuringABlockedWriteEndsTheWrite() throws Exception {
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> write = inBackground(() -> {
                c.client().getOutputStream().write(new byte[8 << 20]);
                return null;
            });
            c.peer().getInputStream().readNBytes(1000);
            c.peer().close();
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                ExecutionException failed = assertThrows(ExecutionException.class, write::get);
                UnixIOException error = assertThrows(UnixIOException.class, () -> {
                    throw failed.getCause();
                });
                // With unread bytes in its queue the receiver's close resets the connection.
                assertTrue(List.of(EPIPE, ECONNRESET).contains(error.errno()), error.errno() + " " + error.getMessage());
            });
        }
    }

    @Test
    void eachSocketHasOneInputAndOneOutputStream() throws Exception {
        try (Connection c = Connection.open()) {
            for (UnixSocket socket : List.of(c.client(), c.peer())) {
                assertSame(socket.getInputStream(), socket.getInputStream());
                assertSame(socket.getOutputStream(), socket.getOutputStream());
            }
        }
    }

    @ParameterizedTest(name = "closing the {0} stream")
    @ValueSource(strings = {"input", "output"})
    void closingAStreamClosesTheSocket(String which) throws Exception {
        try (Connection c = Connection.open()) {
            USInputStream in = c.client().getInputStream();
            USOutputStream out = c.client().getOutputStream();
            (which.equals("input") ? in : out).close();
            assertTrue(c.client().isClosed());
            assertEquals(-1, c.peer().getInputStream().read(), "the peer sees end of stream");
            assertSocketClosed(in::read);
            assertSocketClosed(() -> out.write(1));
            in.close();
            out.close();
        }
    }

    /**
     * Two threads write at once, one with single-array writes larger than the
     * send buffer (so each needs many sends), the other with gathered writes.
     * Every write carries its own byte value: the stream must be runs of whole writes.
     */
    @Test
    void writesFromTwoThreadsNeverInterleave() throws Exception {
        int writeSize = 300_000;
        int writesEach = 12;
        try (Connection c = Connection.open()) {
            USOutputStream out = c.client().getOutputStream();
            CompletableFuture<Void> plain = inBackground(() -> {
                for (int i = 0; i < writesEach; i++) {
                    byte[] block = new byte[writeSize];
                    Arrays.fill(block, (byte) (1 + i));
                    out.write(block);
                }
                return null;
            });
            CompletableFuture<Void> gathered = inBackground(() -> {
                for (int i = 0; i < writesEach; i++) {
                    byte[][] parts = new byte[300][];
                    for (int p = 0; p < parts.length; p++) {
                        parts[p] = new byte[writeSize / parts.length];
                        Arrays.fill(parts[p], (byte) (101 + i));
                    }
                    out.write(parts);
                }
                return null;
            });
            CompletableFuture<Void> both = CompletableFuture.allOf(plain, gathered).thenRun(() -> {
                try {
                    c.client().close();
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            byte[] stream = readToEnd(c.peer().getInputStream(), 2 * writesEach * writeSize);
            both.get(30, TimeUnit.SECONDS);
            assertEquals(2 * writesEach * writeSize, stream.length);
            boolean[] seen = new boolean[256];
            for (int at = 0; at < stream.length; at += writeSize) {
                byte value = stream[at];
                assertTrue(!seen[value & 0xFF], "write " + value + " arrived in more than one piece");
                seen[value & 0xFF] = true;
                for (int i = at; i < at + writeSize; i++) {
                    if (stream[i] != value) {
                        fail("write " + value + " was cut at " + (i - at) + " by write " + stream[i]);
                    }
                }
            }
        }
    }

    /**
     * Two threads read one stream at once, through arrays far larger than
     * each read (so through the stream's scratch arrays). Byte k of the stream
     * is k mod 251: every read must get a run of the stream, and together
     * they must get every byte once.
     */
    @Test
    void readsFromTwoThreadsEachGetWholeRuns() throws Exception {
        int size = 4 << 20;
        byte[] stream = new byte[size];
        for (int k = 0; k < size; k++) {
            stream[k] = (byte) (k % 251);
        }
        try (Connection c = Connection.open()) {
            InputStream in = c.peer().getInputStream();
            Callable<long[]> reader = () -> {
                long[] counts = new long[251];
                byte[] big = new byte[1 << 20];
                while (true) {
                    int n = in.read(big, 12_345, 1000);
                    if (n == -1) {
                        return counts;
                    }
                    for (int i = 0; i < n; i++) {
                        int value = big[12_345 + i] & 0xFF;
                        counts[value]++;
                        if (i > 0 && value != ((big[12_345 + i - 1] & 0xFF) + 1) % 251) {
                            throw new AssertionError("a read got bytes that do not follow each other at " + i);
                        }
                    }
                }
            };
            CompletableFuture<long[]> first = inBackground(reader);
            CompletableFuture<long[]> second = inBackground(reader);
            c.client().getOutputStream().write(stream);
            c.client().close();
            long[] one = first.get(30, TimeUnit.SECONDS);
            long[] other = second.get(30, TimeUnit.SECONDS);
            for (int value = 0; value < 251; value++) {
                long expected = size / 251 + (value < size % 251 ? 1 : 0);
                assertEquals(expected, one[value] + other[value], "count of byte value " + value);
            }
        }
    }

    /** A few bytes moved through a huge array land at the right offset, and the rest of it stays. */
    @Test
    void aSmallReadIntoAHugeArrayLandsAtItsOffset() throws Exception {
        byte[] huge = new byte[16 << 20];
        Arrays.fill(huge, UNTOUCHED);
        int offset = 9_000_001;
        byte[] message = pattern(100, 3);
        try (Connection c = Connection.open()) {
            byte[] sendFrom = new byte[16 << 20];
            System.arraycopy(message, 0, sendFrom, 12_345_678, 100);
            c.client().getOutputStream().write(sendFrom, 12_345_678, 100);
            int n = c.peer().getInputStream().read(huge, offset, huge.length - offset);
            assertEquals(100, n);
        }
        assertArrayEquals(message, Arrays.copyOfRange(huge, offset, offset + 100));
        for (int i = 0; i < huge.length; i++) {
            if ((i < offset || i >= offset + 100) && huge[i] != UNTOUCHED) {
                fail("byte " + i + " changed");
            }
        }
    }

    @Test
    void aReadTakesWhatIsQueuedAndLeavesTheRest() throws Exception {
        try (Connection c = Connection.open()) {
            c.client().getOutputStream().write(new byte[] {1, 2, 3, 4, 5});
            byte[] buffer = new byte[3];
            assertEquals(3, c.peer().getInputStream().read(buffer));
            assertArrayEquals(new byte[] {1, 2, 3}, buffer);
            assertEquals(2, c.peer().getInputStream().read(buffer));
            assertArrayEquals(new byte[] {4, 5, 3}, buffer);
        }
    }

    static Stream<Arguments> queues() {
        return Stream.of(
                Arguments.of("nothing queued", 0, (Queue) c -> { }),
                Arguments.of("5 bytes queued", 5, (Queue) c -> c.client().getOutputStream().write(pattern(5, 1))),
                Arguments.of("more than one look takes", ConnectionCore.AVAILABLE_LIMIT,
                        (Queue) c -> c.client().getOutputStream().write(pattern(20_000, 2))),
                Arguments.of("end of stream", 0, (Queue) c -> c.client().close()),
                Arguments.of("3 bytes, then end of stream", 3, (Queue) c -> {
                    c.client().getOutputStream().write(pattern(3, 3));
                    c.client().close();
                }));
    }

    /** available() looks without taking: the bytes it counts are still there for the read that follows. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("queues")
    void availableCountsWhatAReadTakesWithoutBlocking(String label, int expected, Queue queue) throws Exception {
        try (Connection c = Connection.open()) {
            queue.prepare(c);
            InputStream in = c.peer().getInputStream();
            assertEquals(expected, in.available());
            assertEquals(expected, in.available(), "the look took nothing");
            if (expected > 0) {
                byte[] buffer = new byte[expected];
                assertEquals(expected, in.read(buffer));
            }
        }
    }

    /** A reader blocked with no timeout holds the read lock; a look at the queue answers all the same. */
    @Test
    void availableDoesNotWaitForABlockedRead() throws Throwable {
        try (Connection c = Connection.open()) {
            InputStream in = c.peer().getInputStream();
            CompletableFuture<Integer> read = inBackground(in::read);
            Thread.sleep(200);
            assertTimeoutPreemptively(ofSeconds(10), () -> assertEquals(0, in.available()));
            c.client().getOutputStream().write(7);
            assertEquals(7, read.get(10, TimeUnit.SECONDS));
        }
    }

    /**
     * BufferedInputStream asks available() whether to read on: a read of
     * more than the stream's scratch arrays take at once (64 KiB) still
     * gets every byte that is queued, as over a java.net.Socket.
     */
    @Test
    void aBufferedInputStreamTakesAllThatIsQueuedAndSaysWhatIsLeft() throws Exception {
        byte[] sent = pattern(80_000, 4);
        try (Connection c = Connection.open()) {
            c.client().getOutputStream().write(sent);
            BufferedInputStream buffered = new BufferedInputStream(c.peer().getInputStream());
            assertTrue(buffered.available() > 0, "bytes are queued");
            byte[] all = new byte[sent.length];
            assertEquals(sent.length, buffered.read(all));
            assertArrayEquals(sent, all);
            assertEquals(0, buffered.available());

            c.client().getOutputStream().write(pattern(10, 5));
            assertEquals(pattern(10, 5)[0] & 0xFF, buffered.read());
            assertEquals(9, buffered.available());
        }
    }

    /**
     * A read blocked on an empty socket while another thread writes the rest
     * of the array, and the part of the region that the read will not fill:
     * what that thread wrote is still there after the read, whatever the
     * region (the whole array too), as InputStream promises.
     */
    @ParameterizedTest(name = "a read of {2} bytes into {1} from {0} of 1000")
    @CsvSource({"0, 600, 600", "400, 600, 600", "1, 998, 998", "0, 999, 999", "0, 1000, 3", "0, 1000, 1000", "10, 500, 7"})
    void aBlockedReadChangesNothingButWhatItReceived(int offset, int length, int sent) throws Exception {
        byte[] array = new byte[1000];
        Arrays.fill(array, UNTOUCHED);
        byte[] message = pattern(sent, 6);
        try (Connection c = Connection.open()) {
            InputStream in = c.peer().getInputStream();
            CompletableFuture<Integer> read = inBackground(() -> in.read(array, offset, length));
            Thread.sleep(200);  // let it block in the receive
            Arrays.fill(array, 0, offset, CHANGED);
            Arrays.fill(array, offset + sent, array.length, CHANGED);
            c.client().getOutputStream().write(message);
            assertEquals(sent, read.get(10, TimeUnit.SECONDS));
        }
        assertArrayEquals(message, Arrays.copyOfRange(array, offset, offset + sent));
        for (int i = 0; i < array.length; i++) {
            if (i < offset || i >= offset + sent) {
                assertEquals(CHANGED, array[i], "byte " + i + ", written by another thread during the read");
            }
        }
    }

    /** Two sockets read into two parts of one array; the second to block is the first to get its bytes. */
    @Test
    void readsOfTwoSocketsIntoOneArrayKeepEachOthersBytes() throws Exception {
        byte[] array = new byte[1000];
        byte[] first = pattern(600, 7);
        byte[] second = pattern(400, 8);
        try (Connection one = Connection.open(); Connection other = Connection.open()) {
            CompletableFuture<Integer> readFirst = inBackground(() -> one.peer().getInputStream().read(array, 0, 600));
            Thread.sleep(200);
            CompletableFuture<Integer> readSecond = inBackground(() -> other.peer().getInputStream().read(array, 600, 400));
            Thread.sleep(200);
            other.client().getOutputStream().write(second);
            assertEquals(400, readSecond.get(10, TimeUnit.SECONDS));
            one.client().getOutputStream().write(first);
            assertEquals(600, readFirst.get(10, TimeUnit.SECONDS));
        }
        assertArrayEquals(first, Arrays.copyOfRange(array, 0, 600));
        assertArrayEquals(second, Arrays.copyOfRange(array, 600, 1000));
    }

    interface WriteFrom {
        void write(USOutputStream out, byte[] array) throws IOException;
    }

    static Stream<Arguments> writesFromOneArray() {
        return Stream.of(
                Arguments.of("write(array, 0, 3000) of 4000, the rest changed", 4000, 3000, 4000, 3000,
                        (WriteFrom) (out, array) -> out.write(array, 0, 3000)),
                Arguments.of("write(array) of 4000, its middle changed", 4000, 1000, 2000, 4000,
                        (WriteFrom) (out, array) -> out.write(array)),
                Arguments.of("gathered write of the array alone", 4000, 0, 4000, 4000,
                        (WriteFrom) (out, array) -> out.write(new byte[][] {array})),
                Arguments.of("gathered write of the array between two others", 5000, 2500, 5000, 15_000,
                        (WriteFrom) (out, array) -> out.write(new byte[][] {new byte[5000], array, new byte[5000]})));
    }

    /**
     * A write blocked on a full send buffer while another thread changes its
     * source: whatever went out, the write must not undo the change.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("writesFromOneArray")
    void aBlockedWriteNeverChangesItsSource(String label, int size, int changeFrom, int changeTo, int sends,
            WriteFrom call) throws Exception {
        byte[] array = pattern(size, 9);
        byte[] expected = array.clone();
        Arrays.fill(expected, changeFrom, changeTo, CHANGED);
        int filler = 1 << 20;
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> fill = inBackground(() -> sendBesideTheStream(c.client(), new byte[filler]));
            Thread.sleep(200);
            CompletableFuture<Void> write = inBackground(() -> {
                call.write(c.client().getOutputStream(), array);
                return null;
            });
            Thread.sleep(200);  // let it block in the send
            Arrays.fill(array, changeFrom, changeTo, CHANGED);
            assertTimeoutPreemptively(ofSeconds(30), () -> {
                assertEquals(filler + sends, c.peer().getInputStream().readNBytes(filler + sends).length);
                write.get();
                fill.get();
            });
        }
        assertArrayEquals(expected, array);
    }

    /**
     * With 1100 files open first, the connection's numbers lie above the 1024
     * that select's read set can name: reads with and without a timeout still
     * get their bytes, and a timeout still ends a read.
     */
    @Test
    void aSocketAbove1024ReadsAndTimesOut() throws Throwable {
        try (DescriptorFiller filler = new DescriptorFiller(1100); Connection c = Connection.open()) {
            assertTrue(fd(c.peer()) > 1024 && fd(c.client()) > 1024, "numbers " + fd(c.peer()) + " and " + fd(c.client()));
            c.client().getOutputStream().write(new byte[] {1, 2});
            byte[] buffer = new byte[8];
            assertEquals(2, c.peer().getInputStream().read(buffer));

            c.peer().setSoTimeout(5000);
            c.client().getOutputStream().write(new byte[] {3, 4, 5});
            assertEquals(3, c.peer().getInputStream().read(buffer));
            assertArrayEquals(new byte[] {3, 4, 5}, Arrays.copyOf(buffer, 3));

            c.peer().setSoTimeout(200);
            assertTimeoutPreemptively(ofSeconds(10),
                    () -> assertThrows(SocketTimeoutException.class, () -> c.peer().getInputStream().read(buffer)));
            assertConnected(c.client(), c.peer());
        }
    }

    /** Sends every byte without taking the stream's write lock, so that a write of the stream can block in the kernel beside it. */
    private static Void sendBesideTheStream(UnixSocket socket, byte[] bytes) throws Exception {
        try {
            for (int done = 0; done < bytes.length; ) {
                done += Raw.send(fd(socket), bytes, done, bytes.length - done);
            }
            return null;
        } catch (Exception | Error e) {
            throw e;
        } catch (Throwable t) {
            throw new AssertionError(t);
        }
    }
}
