package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.io.OutputStream;
import java.net.SocketTimeoutException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

import org.junit.jupiter.api.Test;

/**
 * No wake-up is lost, whatever waits ended before without an event: on each
 * of many connections a virtual thread's read times out after 1 to 3 ms, then
 * it sends a byte that its peer's virtual thread answers, and its next read
 * (with a timeout far longer than any scheduling delay) must take the answer;
 * and the same after an interrupt ended a wait on another socket of the same
 * number. A wake-up that a stale registration swallowed leaves a read waiting
 * with the byte there.
 */
class PollerWakeUpTest {
    private static final int CONNECTIONS = 400;
    private static final long RUN_NANOS = TimeUnit.SECONDS.toNanos(Boolean.getBoolean("tarvel.soak") ? 60 : 5);
    private static final int EXCHANGE_TIMEOUT_MILLIS = 10_000;

    @Test
    void everyByteIsReadWithinItsTimeoutAfterTimedOutReads() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        AtomicLong exchanges = new AtomicLong();
        AtomicLong timedOut = new AtomicLong();
        List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
        List<UnixSocket> sockets = new ArrayList<>();
        try (UnixServerSocket server = UnixServerSocket.bind(TestSupport.uniqueAbstractName())) {
            long end = System.nanoTime() + RUN_NANOS;
            for (int i = 0; i < CONNECTIONS; i++) {
                UnixSocket client = UnixSocket.connect(server.address());
                UnixSocket peer = server.accept();
                sockets.add(client);
                sockets.add(peer);
                CompletableFuture<Throwable> answers = new CompletableFuture<>();
                outcomes.add(answers);
                // The peer answers each byte with the same byte, while the client's read waits for it.
                VirtualThreadFixtures.start("peer-" + i, answers, () -> {
                    InputStream in = peer.getInputStream();
                    OutputStream out = peer.getOutputStream();
                    for (int b; (b = in.read()) != -1; ) {
                        out.write(b);
                    }
                });
                CompletableFuture<Throwable> asks = new CompletableFuture<>();
                outcomes.add(asks);
                VirtualThreadFixtures.start("client-" + i, asks, () -> {
                    InputStream in = client.getInputStream();
                    OutputStream out = client.getOutputStream();
                    ThreadLocalRandom random = ThreadLocalRandom.current();
                    for (int n = 0; System.nanoTime() < end; n++) {
                        client.setSoTimeout(1 + random.nextInt(3));
                        try {
                            int b = in.read();
                            throw new AssertionError("a read with nothing sent returned " + b);
                        } catch (SocketTimeoutException expected) {
                            timedOut.incrementAndGet();
                        }
                        client.setSoTimeout(EXCHANGE_TIMEOUT_MILLIS);
                        out.write(n);
                        int b;
                        try {
                            b = in.read();
                        } catch (SocketTimeoutException lost) {
                            throw new AssertionError("the answer never came within " + EXCHANGE_TIMEOUT_MILLIS
                                    + " ms: a lost wake-up", lost);
                        }
                        assertEquals(n & 0xFF, b, "the byte answered");
                        exchanges.incrementAndGet();
                    }
                    client.shutdownOutput();  // the peer reads end of stream and ends
                });
            }
            for (Throwable outcome : VirtualThreadFixtures.outcomes(outcomes)) {
                if (outcome != null) {
                    throw new AssertionError(outcome);
                }
            }
        } finally {
            for (UnixSocket socket : sockets) {
                socket.close();
            }
        }
        assertTrue(exchanges.get() > CONNECTIONS, "exchanges made: " + exchanges.get());
        System.out.printf("tarvel-figures poller-wake-ups: %d exchanges after %d timed-out reads, none lost%n",
                exchanges.get(), timedOut.get());
    }

    /** A wait that an interrupt ended leaves nothing that eats a wake-up of the next socket with its number. */
    @Test
    void waitsEndedByInterruptsLeaveNothingThatEatsALaterWakeUp() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        AtomicLong exchanges = new AtomicLong();
        try (UnixServerSocket server = UnixServerSocket.bind(TestSupport.uniqueAbstractName())) {
            long end = System.nanoTime() + RUN_NANOS / 2;
            while (System.nanoTime() < end) {
                // A reader interrupted while it waits: its socket closes, and the next connection takes the number.
                UnixSocket first = UnixSocket.connect(server.address());
                UnixSocket firstPeer = server.accept();
                CompletableFuture<Throwable> interrupted = new CompletableFuture<>();
                Thread reader = VirtualThreadFixtures.start("interrupted", interrupted, () -> first.getInputStream().read());
                VirtualThreadFixtures.awaitParked(List.of(reader));
                reader.interrupt();
                interrupted.get(VirtualThreadFixtures.HANG.toMillis(), TimeUnit.MILLISECONDS);
                firstPeer.close();
                try (UnixSocket next = UnixSocket.connect(server.address()); UnixSocket nextPeer = server.accept()) {
                    next.setSoTimeout(EXCHANGE_TIMEOUT_MILLIS);
                    CompletableFuture<Throwable> read = new CompletableFuture<>();
                    Thread waiting = VirtualThreadFixtures.start("next", read, () -> {
                        if (next.getInputStream().read() != 7) {
                            throw new AssertionError("not the byte sent");
                        }
                    });
                    VirtualThreadFixtures.awaitParked(List.of(waiting));
                    nextPeer.getOutputStream().write(7);
                    Throwable failure = read.get(VirtualThreadFixtures.HANG.toMillis(), TimeUnit.MILLISECONDS);
                    if (failure != null) {
                        throw new AssertionError("the read after an interrupted wait on the same number", failure);
                    }
                    exchanges.incrementAndGet();
                }
            }
        }
        assertTrue(exchanges.get() > 0);
    }
}
