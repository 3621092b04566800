package orvant.unix;

import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.concat;
import static orvant.unix.TestSupport.inBackground;
import static orvant.unix.TestSupport.nothingQueued;
import static orvant.unix.TestSupport.pattern;
import static orvant.unix.TestSupport.readToEnd;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.stream.Stream;

import orvant.unix.TestSupport.Connection;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Gathered writes: many arrays in one call, copied into the stream's chunks
 * across their borders and sent a few chunks at a time, must arrive as one
 * exact byte stream, from the list as it was when the write was called.
 */
class GatheredWriteTest {
    static Stream<Arguments> shapes() {
        return Stream.of(
                Arguments.of("40 one-byte arrays", (Supplier<byte[][]>) () -> arrays(40, i -> 1)),
                Arguments.of("1024 arrays", (Supplier<byte[][]>) () -> arrays(1024, i -> 1 + i % 50)),
                Arguments.of("1025 arrays", (Supplier<byte[][]>) () -> arrays(1025, i -> 1 + i % 50)),
                Arguments.of("2050 one-byte arrays", (Supplier<byte[][]>) () -> arrays(2050, i -> 1)),
                Arguments.of("5000 arrays of 0 to 3000 bytes", (Supplier<byte[][]>) () -> arrays(5000, i -> i % 7 == 0 ? 0 : (i * 7919) % 3001)),
                Arguments.of("1500 empty arrays", (Supplier<byte[][]>) () -> arrays(1500, i -> 0)),
                Arguments.of("100 KiB among tiny arrays, copied across chunks", (Supplier<byte[][]>) () -> arrays(300, i -> i == 7 ? 100 << 10 : i % 5)),
                Arguments.of("3 MiB among small arrays", (Supplier<byte[][]>) () -> arrays(200, i -> i == 100 ? 3 << 20 : 10 + i)),
                Arguments.of("first array larger than the send buffer", (Supplier<byte[][]>) () -> arrays(100, i -> i == 0 ? 1 << 20 : i % 2 * 999)),
                Arguments.of("one array 100 times over", (Supplier<byte[][]>) () -> {
                    byte[] same = pattern(65536, 5);
                    byte[][] all = new byte[100][];
                    Arrays.fill(all, same);
                    return all;
                }));
    }

    interface Size {
        int of(int index);
    }

    /** {@code count} arrays whose sizes {@code size} gives, each with its own bytes. */
    static byte[][] arrays(int count, Size size) {
        byte[][] all = new byte[count][];
        for (int i = 0; i < count; i++) {
            all[i] = pattern(size.of(i), i + 1);
        }
        return all;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("shapes")
    void manyArraysArriveAsOneExactStream(String label, Supplier<byte[][]> shape) throws Exception {
        byte[][] buffers = shape.get();
        byte[][] before = Arrays.stream(buffers).map(byte[]::clone).toArray(byte[][]::new);
        byte[] expected = concat(before);
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> writer = inBackground(() -> {
                c.client().getOutputStream().write(buffers);
                c.client().close();
                return null;
            });
            byte[] arrived = readToEnd(c.peer().getInputStream(), expected.length);
            writer.get(30, TimeUnit.SECONDS);
            assertEquals(expected.length, arrived.length);
            assertArrayEquals(expected, arrived);
        }
        for (int i = 0; i < buffers.length; i++) {
            assertArrayEquals(before[i], buffers[i], "array " + i + " is unchanged");
        }
    }

    /** A null anywhere, even last, stops the write before a single byte goes out. */
    @ParameterizedTest(name = "null at {0} of 1000")
    @ValueSource(ints = {0, 500, 999})
    void aNullArrayIsRefusedBeforeAnythingIsSent(int index) throws Throwable {
        byte[][] buffers = arrays(1000, i -> 10);
        buffers[index] = null;
        try (Connection c = Connection.open()) {
            assertThrows(NullPointerException.class, () -> c.client().getOutputStream().write(buffers));
            assertTrue(nothingQueued(c.peer()), "nothing was sent");
            assertConnected(c.client(), c.peer());
        }
    }

    @Test
    void aNullListIsRefusedAndAnEmptyOneSendsNothing() throws Throwable {
        try (Connection c = Connection.open()) {
            assertThrows(NullPointerException.class, () -> c.client().getOutputStream().write((byte[][]) null));
            c.client().getOutputStream().write(new byte[0][]);
            assertTrue(nothingQueued(c.peer()));
            assertConnected(c.client(), c.peer());
        }
    }

    @Test
    void gatheredAndPlainWritesKeepTheirOrder() throws Exception {
        try (Connection c = Connection.open()) {
            USOutputStream out = c.client().getOutputStream();
            out.write(new byte[] {1});
            out.write(new byte[][] {{2, 3}, {}, {4}});
            out.write(5);
            out.write(arrays(50, i -> 1));
            c.client().close();
            byte[] arrived = readToEnd(c.peer().getInputStream(), 100);
            assertArrayEquals(new byte[] {1, 2, 3, 4, 5}, Arrays.copyOf(arrived, 5));
            assertArrayEquals(concat(arrays(50, i -> 1)), Arrays.copyOfRange(arrived, 5, arrived.length));
        }
    }

    interface Change {
        void apply(byte[][] list);
    }

    static Stream<Arguments> changesToTheList() {
        return Stream.of(
                Arguments.of("an array set to null", (Change) list -> list[150] = null),
                Arguments.of("an array replaced by an empty one", (Change) list -> list[150] = new byte[0]),
                Arguments.of("the last array replaced by a longer one", (Change) list -> list[299] = new byte[100_000]),
                Arguments.of("every array set to null", (Change) list -> Arrays.fill(list, null)));
    }

    /**
     * The list changes while the write is blocked on a full buffer (nobody
     * reads yet): the write sends the list as it was called with, all of it.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("changesToTheList")
    void aGatheredWriteSendsTheListAsItWasWhenCalled(String label, Change change) throws Exception {
        byte[][] list = arrays(300, i -> 8192);
        byte[] expected = concat(list);
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> writer = inBackground(() -> {
                try (UnixSocket client = c.client()) {
                    client.getOutputStream().write(list);
                }
                return null;
            });
            Thread.sleep(200);  // let it block in a send
            change.apply(list);
            byte[] arrived = readToEnd(c.peer().getInputStream(), expected.length + 100_000);
            writer.get(30, TimeUnit.SECONDS);
            assertEquals(expected.length, arrived.length);
            assertArrayEquals(expected, arrived);
        }
    }

    /**
     * A gathered write from a virtual thread into a socket that a slow reader
     * drains: the write waits for room again and again (on JDK 24 and later
     * the socket is non-blocking, and a send may take part of a batch), and
     * every byte arrives once, in order.
     */
    @Test
    void aGatheredWriteFromAVirtualThreadToASlowReaderArrivesWhole() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        byte[][] arrays = new byte[40_000][];
        for (int i = 0; i < arrays.length; i++) {
            arrays[i] = pattern(1 + i % 200, i);
        }
        byte[] expected = concat(arrays);
        try (Connection c = Connection.open()) {
            CompletableFuture<Throwable> wrote = new CompletableFuture<>();
            VirtualThreadFixtures.start("gathered-writer", wrote, () -> {
                c.client().getOutputStream().write(arrays);
                c.client().getOutputStream().write(arrays);
                c.client().close();
            });
            java.io.ByteArrayOutputStream got = new java.io.ByteArrayOutputStream();
            byte[] buffer = new byte[3_000];
            for (int n; (n = c.peer().getInputStream().read(buffer)) != -1; ) {
                got.write(buffer, 0, n);
                if (got.size() % 7 == 0) {
                    Thread.sleep(1);  // now and then slower than the writer
                }
            }
            assertEquals(null, wrote.get(VirtualThreadFixtures.HANG.toMillis(), TimeUnit.MILLISECONDS));
            assertArrayEquals(concat(expected, expected), got.toByteArray());
        }
    }
}
