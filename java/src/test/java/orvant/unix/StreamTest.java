package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.ECONNRESET;
import static orvant.unix.TestSupport.EPIPE;
import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.assertSocketClosed;
import static orvant.unix.TestSupport.assertUnixError;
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
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The input and output streams of a connection, as a java.net.Socket user expects them. */
class StreamTest {
    private static final byte UNTOUCHED = (byte) 0xA5;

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

    /** The close's shutdown wakes the wait or the receive: -1 or "Socket closed", never a hang. */
    @ParameterizedTest(name = "timeout {0} ms, single byte {1}")
    @CsvSource({"0, false", "0, true", "60000, false", "60000, true"})
    void aCloseFromAnotherThreadWakesABlockedRead(int timeoutMillis, boolean singleByte) throws Exception {
        try (Connection c = Connection.open()) {
            c.peer().setSoTimeout(timeoutMillis);
            InputStream in = c.peer().getInputStream();
            CompletableFuture<Integer> read = inBackground(() -> singleByte ? in.read() : in.read(new byte[100]));
            Thread.sleep(200);  // let it block; a close that comes first must give the same answer
            c.peer().close();
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                try {
                    assertEquals(-1, read.get());
                } catch (ExecutionException e) {
                    assertSocketClosed(() -> {
                        throw e.getCause();
                    });
                }
            });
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

    /** Nobody reads, so the write blocks on a full buffer until its own socket's close wakes it. */
    @Test
    void aCloseFromAnotherThreadWakesABlockedWrite() throws Exception {
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> write = inBackground(() -> {
                c.client().getOutputStream().write(new byte[8 << 20]);
                return null;
            });
            Thread.sleep(200);
            c.client().close();
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                ExecutionException failed = assertThrows(ExecutionException.class, write::get);
                assertSocketClosed(() -> {
                    throw failed.getCause();
                });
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
}
