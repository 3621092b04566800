package orvant.unix;

import static orvant.unix.VirtualThreadFixtures.assumeVirtualThreads;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.net.SocketException;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;

import orvant.unix.TestSupport.Connection;
import org.junit.jupiter.api.Test;

/**
 * No wait outlives its socket. A close normally wakes a waiting read (the
 * library shuts the socket down first); these cases take that away: the
 * connection below closes its number without waking anyone, as when the
 * number was closed, and given to another file, in the instant before a wait
 * began. The wait then ends within one slice.
 */
class ClosedNumberTest {
    /** A connection on {@code c}'s peer number whose close marks it closed and does nothing else. */
    private static ConnectionCore closingWithoutWaking(Connection c) throws Exception {
        return new ConnectionCore(TestSupport.fd(c.peer()), number -> { });
    }

    @Test
    void aReadOnAPlatformThreadEndsWithinASliceOfTheClose() throws Exception {
        try (Connection c = Connection.open()) {
            ConnectionCore connection = closingWithoutWaking(c);
            CompletableFuture<Integer> read = TestSupport.inBackground(
                    () -> connection.read(USInputStream::native_recv, new byte[10], 0, 10));
            Thread.sleep(200);  // let it wait in the kernel
            connection.close();
            // Where the close shuts the socket down itself (JDK 24 and later) the read may see end of stream.
            try {
                assertEquals(-1, read.get(ConnectionCore.SLICE_MICROS / 1000 + 10_000, TimeUnit.MILLISECONDS));
                assertTrue(Descriptor.CLOSE_AWAITS_EVERY_CALL, "end of stream only where the close shuts the socket down");
            } catch (ExecutionException failure) {
                assertEquals(Descriptor.CLOSED, assertInstanceOf(SocketException.class, failure.getCause()).getMessage());
            }
        }
    }

    /**
     * An interrupted virtual thread returns at once, while the platform
     * thread that waited for it is still in its slice; that one is free again
     * after the slice.
     */
    @Test
    void anInterruptedVirtualReadDoesNotWaitForItsPlatformThread() throws Exception {
        assumeVirtualThreads();
        assumeFalse(Descriptor.CLOSE_AWAITS_EVERY_CALL, "here a virtual thread waits in a poller, not on a platform thread");
        try (Connection c = Connection.open()) {
            ConnectionCore connection = closingWithoutWaking(c);
            int busyBefore = VirtualThreadFixtures.busyWaiterThreads();
            CompletableFuture<Throwable> outcome = new CompletableFuture<>();
            Thread reader = VirtualThreadFixtures.start("reader", outcome,
                    () -> connection.read(USInputStream::native_recv, new byte[10], 0, 10));
            VirtualThreadFixtures.awaitParked(List.of(reader));
            long deadline = System.nanoTime() + VirtualThreadFixtures.HANG.toNanos();
            while (VirtualThreadFixtures.busyWaiterThreads() - busyBefore < 1) {
                assertTrue(System.nanoTime() < deadline, "no platform thread waits for the read");
                Thread.sleep(1);  // the one it was handed to may be starting
            }
            reader.interrupt();
            Throwable failure = outcome.get(VirtualThreadFixtures.HANG.toMillis(), TimeUnit.MILLISECONDS);
            int stillWaiting = VirtualThreadFixtures.busyWaiterThreads() - busyBefore;
            assertEquals(VirtualThreads.CLOSED_BY_INTERRUPT, assertInstanceOf(SocketException.class, failure).getMessage());
            assertTrue(connection.descriptor.isClosed());
            assertEquals(1, stillWaiting, "the read returned before its platform thread's slice ended");
            deadline = System.nanoTime() + TimeUnit.MICROSECONDS.toNanos(ConnectionCore.SLICE_MICROS) + TimeUnit.SECONDS.toNanos(10);
            while (VirtualThreadFixtures.busyWaiterThreads() > busyBefore) {
                assertTrue(System.nanoTime() < deadline, "the platform thread still waits on the closed number");
                Thread.sleep(20);
            }
        }
    }
}
