package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.EBADF;
import static orvant.unix.TestSupport.ENOTSOCK;
import static orvant.unix.TestSupport.ascii;
import static orvant.unix.TestSupport.assertUnixError;
import static orvant.unix.TestSupport.descriptorOf;
import static orvant.unix.TestSupport.fd;
import static orvant.unix.TestSupport.inBackground;
import static orvant.unix.TestSupport.nothingQueued;
import static orvant.unix.TestSupport.readToEnd;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.FileInputStream;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import orvant.unix.TestSupport.Connection;
import orvant.unix.TestSupport.DescriptorFiller;
import orvant.unix.TestSupport.Raw;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The transfer entry points called directly, with the flags and waits that
 * the streams never pass: peeking, not waiting, a wait before the receive.
 */
class StreamNativeTest {
    private static final int PEEK = USInputStream.MSG_PEEK;
    private static final int DONTWAIT = USInputStream.MSG_DONTWAIT;
    /** A wait that must end early is this long, so that a slow machine cannot mistake its timeout for an early end. */
    private static final int LONG_WAIT_MICROS = 10_000_000;
    /** Far below that wait, far above a receive that does not wait. */
    private static final long AT_ONCE_NANOS = TimeUnit.SECONDS.toNanos(5);

    @TempDir
    Path dir;

    @Test
    void peekLeavesTheBytesQueued() throws Throwable {
        try (Connection c = Connection.open()) {
            c.client().getOutputStream().write(ascii("hello"));
            int fd = fd(c.peer());
            byte[] buffer = new byte[8];
            assertEquals(2, Raw.recv(fd, buffer, 0, 2, PEEK, 0));
            assertEquals(5, Raw.recv(fd, buffer, 0, 8, PEEK | DONTWAIT, 100_000));
            assertArrayEquals(ascii("hello"), Arrays.copyOf(buffer, 5));
            Arrays.fill(buffer, (byte) 0);
            assertEquals(5, Raw.recv(fd, buffer, 0, 8, 0, 0));
            assertArrayEquals(ascii("hello"), Arrays.copyOf(buffer, 5));
            assertTrue(nothingQueued(c.peer()));
        }
    }

    /** EAGAIN is no error to report: the result alone says that nothing came. */
    @ParameterizedTest(name = "wait {0} us")
    @ValueSource(ints = {0, -5, 100_000, 2_500_000})
    void dontWaitWithNothingQueuedGivesMinusOneWithoutException(int timeoutMicros) throws Throwable {
        try (Connection c = Connection.open()) {
            byte[] buffer = {1, 2, 3, 4};
            long start = System.nanoTime();
            assertEquals(-1, Raw.recv(fd(c.peer()), buffer, 1, 2, DONTWAIT, timeoutMicros));
            long elapsed = System.nanoTime() - start;
            assertTrue(elapsed >= TimeUnit.MICROSECONDS.toNanos(timeoutMicros), "the wait lasted the whole timeout: " + elapsed);
            if (timeoutMicros <= 0) {
                assertTrue(elapsed < AT_ONCE_NANOS, "no wait at all: " + elapsed);
            }
            assertArrayEquals(new byte[] {1, 2, 3, 4}, buffer);
            c.client().getOutputStream().write(7);
            assertEquals(7, c.peer().getInputStream().read(), "the socket works on");
        }
    }

    interface Readiness {
        void prepare(Connection c) throws Exception;
    }

    static Stream<Arguments> readyAtOnce() {
        return Stream.of(
                Arguments.of("bytes queued", 3, (Readiness) c -> c.client().getOutputStream().write(new byte[] {1, 2, 3})),
                Arguments.of("end of stream", 0, (Readiness) c -> c.client().close()));
    }

    /** A long wait that ends as soon as the socket is readable; with flags 0 the receive could block otherwise. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("readyAtOnce")
    void aReadableSocketEndsTheWaitAtOnce(String label, int expected, Readiness readiness) throws Throwable {
        try (Connection c = Connection.open()) {
            readiness.prepare(c);
            long start = System.nanoTime();
            assertEquals(expected, Raw.recv(fd(c.peer()), new byte[10], 0, 10, 0, LONG_WAIT_MICROS));
            assertTrue(System.nanoTime() - start < AT_ONCE_NANOS, "returned at once, not after the timeout");
        }
    }

    @Test
    void bytesArrivingDuringTheWaitEndIt() throws Throwable {
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> later = sendLater(c, 200, new byte[] {4, 5});
            byte[] buffer = new byte[10];
            long start = System.nanoTime();
            assertEquals(2, Raw.recv(fd(c.peer()), buffer, 0, 10, DONTWAIT, LONG_WAIT_MICROS));
            assertTrue(System.nanoTime() - start < AT_ONCE_NANOS, "the wait ended with the bytes");
            assertArrayEquals(new byte[] {4, 5}, Arrays.copyOf(buffer, 2));
            later.get();
        }
    }

    /** The wait does not bound the receive: without MSG_DONTWAIT it blocks on after the wait. */
    @Test
    void anExpiredWaitIsFollowedByABlockingReceive() throws Throwable {
        try (Connection c = Connection.open()) {
            CompletableFuture<Void> later = sendLater(c, 500, new byte[] {6});
            long start = System.nanoTime();
            assertEquals(1, Raw.recv(fd(c.peer()), new byte[1], 0, 1, 0, 100_000));
            assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(500), "it waited for the byte");
            later.get();
        }
    }

    @Test
    void theReceiveFillsOnlyItsRegionAndLeavesTheRestQueued() throws Throwable {
        try (Connection c = Connection.open()) {
            c.client().getOutputStream().write(new byte[] {1, 2, 3, 4, 5});
            byte[] buffer = {9, 9, 9, 9, 9, 9, 9};
            assertEquals(2, Raw.recv(fd(c.peer()), buffer, 3, 2, 0, 0));
            assertArrayEquals(new byte[] {9, 9, 9, 1, 2, 9, 9}, buffer);
            assertEquals(3, Raw.recv(fd(c.peer()), buffer, 0, 7, 0, 100_000));
            assertArrayEquals(new byte[] {3, 4, 5, 1, 2, 9, 9}, buffer);
        }
    }

    @Test
    void aSingleSendSendsItsRegionAndReturnsTheCount() throws Throwable {
        try (Connection c = Connection.open()) {
            byte[] buffer = {0, 1, 2, 3, 4, 5, 6, 7};
            assertEquals(3, Raw.send(fd(c.client()), buffer, 2, 3));
            assertEquals(0, Raw.send(fd(c.client()), buffer, 8, 0));
            assertArrayEquals(new byte[] {0, 1, 2, 3, 4, 5, 6, 7}, buffer);
            c.client().close();
            assertArrayEquals(new byte[] {2, 3, 4}, readToEnd(c.peer().getInputStream(), 100));
        }
    }

    /** The gathered send returns the count of its final batch; a null element ends the list. */
    static Stream<Arguments> gatheredResults() {
        byte[] ten = new byte[10];
        byte[] twenty = new byte[20];
        byte[] thirty = new byte[30];
        Arrays.fill(ten, (byte) 1);
        Arrays.fill(twenty, (byte) 2);
        Arrays.fill(thirty, (byte) 3);
        return Stream.of(
                Arguments.of("10+20+30 in one batch", new byte[][] {ten, twenty, thirty}, 60, 60),
                Arguments.of("a null after 10+20", new byte[][] {ten, twenty, null, thirty}, 30, 30),
                Arguments.of("a null first", new byte[][] {null, ten}, 0, 0),
                Arguments.of("no arrays", new byte[0][], 0, 0));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("gatheredResults")
    void theGatheredSendReturnsItsFinalBatch(String label, byte[][] buffers, int result, int arrived) throws Throwable {
        try (Connection c = Connection.open()) {
            assertEquals(result, Raw.send(fd(c.client()), buffers));
            c.client().close();
            byte[] bytes = readToEnd(c.peer().getInputStream(), 100);
            assertEquals(arrived, bytes.length);
            for (int i = 0; i < bytes.length; i++) {
                assertEquals(i < 10 ? 1 : i < 30 ? 2 : 3, bytes[i], "byte " + i);
            }
        }
    }

    /** A call on a number that is not a socket fails with the kernel's errno, also when a wait comes first. */
    interface OnDescriptor {
        int call(int fd) throws Throwable;
    }

    static Stream<Arguments> callsOnABadDescriptor() {
        return Stream.of(
                Arguments.of("receive", (OnDescriptor) fd -> Raw.recv(fd, new byte[4], 0, 4, 0, 0)),
                Arguments.of("receive after a wait", (OnDescriptor) fd -> Raw.recv(fd, new byte[4], 0, 4, 0, 100_000)),
                Arguments.of("send", (OnDescriptor) fd -> Raw.send(fd, new byte[4], 0, 4)),
                Arguments.of("gathered send", (OnDescriptor) fd -> Raw.send(fd, new byte[][] {{1}, {2, 3}})));
    }

    @ParameterizedTest(name = "{0} on -1")
    @MethodSource("callsOnABadDescriptor")
    void minusOneIsABadDescriptor(String label, OnDescriptor call) {
        assertUnixError(EBADF, "Bad file descriptor", () -> assertEquals(-1, call.call(-1)));
    }

    @ParameterizedTest(name = "{0} on a closed number")
    @MethodSource("callsOnABadDescriptor")
    void aClosedNumberIsABadDescriptor(String label, OnDescriptor call) throws Throwable {
        int number;
        try (Connection c = Connection.open()) {
            number = fd(c.client());
        }
        assumeFalse(Files.exists(Paths.get("/proc/self/fd/" + number), LinkOption.NOFOLLOW_LINKS), "reused meanwhile");
        assertUnixError(EBADF, "Bad file descriptor", () -> assertEquals(-1, call.call(number)));
    }

    @ParameterizedTest(name = "{0} on a file")
    @MethodSource("callsOnABadDescriptor")
    void aFileIsNoSocket(String label, OnDescriptor call) throws Throwable {
        Path file = Files.write(dir.resolve("data"), new byte[] {1, 2, 3, 4});
        try (FileInputStream in = new FileInputStream(file.toFile())) {
            int fd = descriptorOf(file);
            assertUnixError(ENOTSOCK, "Socket operation on non-socket", () -> assertEquals(-1, call.call(fd)));
            assertEquals(1, in.read(), "the file was not read");
        }
    }

    /**
     * With 1100 files open first, the connection's numbers lie above the
     * 1024 that select's read set can name: the wait must still work.
     */
    @Test
    void aDescriptorAbove1024WaitsAndReads() throws Throwable {
        try (DescriptorFiller filler = new DescriptorFiller(1100); Connection c = Connection.open()) {
            int fd = fd(c.peer());
            assertTrue(fd > 1024 && fd(c.client()) > 1024, "numbers " + fd + " and " + fd(c.client()));

            long start = System.nanoTime();
            assertEquals(-1, Raw.recv(fd, new byte[4], 0, 4, DONTWAIT, 300_000));
            assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(300), "waited the whole timeout");

            CompletableFuture<Void> later = sendLater(c, 200, new byte[] {1, 2});
            start = System.nanoTime();
            assertEquals(2, Raw.recv(fd, new byte[4], 0, 4, DONTWAIT, LONG_WAIT_MICROS));
            assertTrue(System.nanoTime() - start < AT_ONCE_NANOS, "the wait ended with the bytes");
            later.get();

            c.peer().setSoTimeout(5000);
            c.client().getOutputStream().write(new byte[] {3, 4, 5});
            byte[] buffer = new byte[8];
            assertEquals(3, c.peer().getInputStream().read(buffer));
            assertArrayEquals(new byte[] {3, 4, 5}, Arrays.copyOf(buffer, 3));

            c.peer().setSoTimeout(200);
            assertTimeoutPreemptively(ofSeconds(10),
                    () -> assertThrows(SocketTimeoutException.class, () -> c.peer().getInputStream().read(buffer)));
            TestSupport.assertConnected(c.client(), c.peer());
        }
    }

    private static CompletableFuture<Void> sendLater(Connection c, long millis, byte[] bytes) {
        return inBackground(() -> {
            Thread.sleep(millis);
            c.client().getOutputStream().write(bytes);
            return null;
        });
    }
}
