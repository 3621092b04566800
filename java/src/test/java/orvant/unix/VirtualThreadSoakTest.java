package orvant.unix;

import static orvant.unix.VirtualThreadFixtures.assumeVirtualThreads;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.net.SocketException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

import org.junit.jupiter.api.Test;

/**
 * Interrupts and closes race reads and writes on virtual threads (and some
 * on platform threads), with numbers reused all the while. Every call ends, and in the end the
 * platform threads and the descriptors are back where they started. Where a
 * close lets every call on its socket end before the number is released,
 * every byte that arrives is also the next of its own connection's sequence
 * (a call on a number that another connection took would show here);
 * elsewhere a send already under way when the close came may still reach
 * the next file to get the number, as the class description of UnixSocket
 * says, so only the count of bytes is checked there.
 */
class VirtualThreadSoakTest {
    private static final long SOAK_NANOS = TimeUnit.SECONDS.toNanos(4);
    private static final int CONNECTIONS = 48;

    @Test
    void interruptsAndClosesRacingReadsLeaveNothingBehind() throws Exception {
        assumeVirtualThreads();
        int socketsBefore = TestSupport.openSockets();
        int busyBefore = VirtualThreadFixtures.busyConnectThreads();
        AtomicLong bytesChecked = new AtomicLong();
        ConcurrentLinkedQueue<CompletableFuture<Throwable>> outcomes = new ConcurrentLinkedQueue<>();
        try (UnixServerSocket server = UnixServerSocket.bind(TestSupport.uniqueAbstractName())) {
            List<Pair> pairs = new ArrayList<>();
            for (int i = 0; i < CONNECTIONS; i++) {
                pairs.add(Pair.open(server, outcomes, bytesChecked));
            }
            long end = System.nanoTime() + SOAK_NANOS;
            ThreadLocalRandom random = ThreadLocalRandom.current();
            while (System.nanoTime() < end) {
                int index = random.nextInt(pairs.size());
                Pair pair = pairs.get(index);
                switch (random.nextInt(4)) {
                    case 0 -> pair.reader.interrupt();
                    case 1 -> pair.writer.interrupt();
                    case 2 -> pair.reading.close();
                    default -> pair.writing.close();
                }
                pairs.set(index, Pair.open(server, outcomes, bytesChecked));
                pair.closeBoth();
                Thread.sleep(0, 200_000);
            }
            for (Pair pair : pairs) {
                pair.closeBoth();
            }
        }
        List<Throwable> ended = VirtualThreadFixtures.outcomes(new ArrayList<>(outcomes));
        for (Throwable outcome : ended) {
            boolean peerWentAway = outcome instanceof UnixIOException e
                    && (e.errno() == TestSupport.EPIPE || e.errno() == TestSupport.ECONNRESET);
            if (outcome != null && !(outcome instanceof SocketException) && !peerWentAway) {
                throw new AssertionError("a call ended otherwise than closed, interrupted or left by its peer", outcome);
            }
        }
        assertTrue(bytesChecked.get() > 0, "bytes went through");
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (VirtualThreadFixtures.busyConnectThreads() > busyBefore || TestSupport.openSockets() > socketsBefore) {
            if (System.nanoTime() > deadline) {
                fail("still busy: " + (VirtualThreadFixtures.busyConnectThreads() - busyBefore) + " platform threads, "
                        + (TestSupport.openSockets() - socketsBefore) + " sockets");
            }
            Thread.sleep(20);
        }
        VirtualThreadFixtures.awaitNoConnectThreads();
        assertEquals(socketsBefore, TestSupport.openSockets());
    }

    /** A connection, a virtual thread that writes a sequence into it, and one that reads and checks it. */
    private record Pair(UnixSocket writing, UnixSocket reading, Thread writer, Thread reader) {
        static Pair open(UnixServerSocket server, ConcurrentLinkedQueue<CompletableFuture<Throwable>> outcomes,
                         AtomicLong checked) throws IOException {
            UnixSocket writing = UnixSocket.connect(server.address());
            UnixSocket reading = server.accept();
            CompletableFuture<Throwable> wrote = new CompletableFuture<>();
            CompletableFuture<Throwable> read = new CompletableFuture<>();
            outcomes.add(wrote);
            outcomes.add(read);
            // Most on virtual threads, some on platform threads: the close races calls on both.
            boolean virtual = ThreadLocalRandom.current().nextInt(4) != 0;
            Thread writer = start(virtual, "soak-writer", wrote, () -> {
                ThreadLocalRandom random = ThreadLocalRandom.current();
                int next = 0;
                while (true) {
                    byte[] chunk = new byte[1 + random.nextInt(20_000)];
                    for (int i = 0; i < chunk.length; i++) {
                        chunk[i] = (byte) next++;
                    }
                    if (random.nextBoolean()) {
                        writing.getOutputStream().write(chunk);
                    } else {
                        int half = chunk.length / 2;
                        writing.getOutputStream().write(new byte[][] {
                                java.util.Arrays.copyOf(chunk, half), java.util.Arrays.copyOfRange(chunk, half, chunk.length)});
                    }
                }
            });
            Thread reader = start(virtual, "soak-reader", read, () -> {
                ThreadLocalRandom random = ThreadLocalRandom.current();
                byte[] buffer = new byte[1 + random.nextInt(70_000)];
                reading.setSoTimeout(random.nextBoolean() ? 0 : 1 + random.nextInt(50));
                int expected = 0;
                while (true) {
                    int n;
                    try {
                        n = reading.getInputStream().read(buffer);
                    } catch (java.net.SocketTimeoutException e) {
                        continue;
                    }
                    if (n == -1) {
                        throw new SocketException("end of stream");  // the writer's end was closed
                    }
                    for (int i = 0; i < n; i++) {
                        if (buffer[i] != (byte) expected++) {
                            throw new AssertionError("byte " + (expected - 1) + " of the sequence is " + buffer[i]);
                        }
                    }
                    checked.addAndGet(n);
                }
            });
            return new Pair(writing, reading, writer, reader);
        }

        private static Thread start(boolean virtual, String name, CompletableFuture<Throwable> outcome,
                                    VirtualThreadFixtures.Task task) {
            if (virtual) {
                return VirtualThreadFixtures.start(name, outcome, task);
            }
            Thread thread = new Thread(() -> {
                try {
                    task.run();
                    outcome.complete(null);
                } catch (Throwable e) {
                    outcome.complete(e);
                }
            }, name);
            thread.setDaemon(true);
            thread.start();
            return thread;
        }

        void closeBoth() throws IOException {
            writing.close();
            reading.close();
        }
    }
}
