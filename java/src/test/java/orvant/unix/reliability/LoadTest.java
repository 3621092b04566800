package orvant.unix.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.SplittableRandom;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.zip.CRC32C;
import org.junit.jupiter.api.Test;
import orvant.unix.TestSupport;
import orvant.unix.USInputStream;
import orvant.unix.USOutputStream;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/**
 * Many clients against one server, hundreds of connections each. Every
 * connection carries a few messages of 0 to 1 MiB, written as single writes
 * at random offsets, as gathered writes of random pieces (empty ones too) and
 * byte by byte; the server reads them in reads of random sizes and answers
 * with the count and a running CRC-32C of what it got, which must equal the
 * client's: a lost, reordered or duplicated byte changes the checksum.
 * {@code -Dtarvel.soak=true} runs ten times the connections.
 */
class LoadTest {
    private static final boolean SOAK = Boolean.getBoolean("tarvel.soak");
    private static final int CLIENTS = 8;
    private static final int CONNECTIONS_PER_CLIENT = SOAK ? 2500 : 250;
    private static final int MIB = 1 << 20;

    private final AtomicLong bytesToServer = new AtomicLong();
    private final AtomicLong messages = new AtomicLong();
    private final AtomicLong gatheredWrites = new AtomicLong();
    private String descriptors;

    @Test
    void everyByteArrivesOnceAndInOrderAndEveryDescriptorComesBack() throws Exception {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-load-" + ProcessHandle.current().pid());
        ExecutorService handlers = Executors.newCachedThreadPool();
        ExecutorService clients = Executors.newFixedThreadPool(CLIENTS);
        try (UnixServerSocket server = UnixServerSocket.bind(address)) {
            Thread acceptor = new Thread(() -> acceptAll(server, handlers, CLIENTS * CONNECTIONS_PER_CLIENT + 1), "load-acceptor");
            acceptor.start();
            // Counted before the warm-up: its server side may still be closing after its client has returned.
            int socketsBefore = TestSupport.openSockets();
            runConnection(address, new SplittableRandom(1));  // warm up, so class loading opens no file below
            int before = TestSupport.openDescriptors();

            List<Future<?>> results = new ArrayList<>();
            for (int c = 0; c < CLIENTS; c++) {
                long seed = new Random().nextLong();
                results.add(clients.submit(() -> {
                    SplittableRandom random = new SplittableRandom(seed);
                    for (int i = 0; i < CONNECTIONS_PER_CLIENT; i++) {
                        runConnection(address, random);
                    }
                    return null;
                }));
            }
            for (Future<?> result : results) {
                result.get(SOAK ? 60 : 5, TimeUnit.MINUTES);  // a hang fails instead of stalling the build
            }
            acceptor.join(TimeUnit.MINUTES.toMillis(1));
            handlers.shutdown();
            assertTrue(handlers.awaitTermination(1, TimeUnit.MINUTES), "a server handler did not finish");
            assertEquals(socketsBefore, TestSupport.openSockets(), "sockets open after every connection was closed");
            descriptors = before + " before, " + TestSupport.openDescriptors() + " after";
        } finally {
            clients.shutdownNow();
            handlers.shutdownNow();
        }
        Figures.print("load", "connections=" + (CLIENTS * CONNECTIONS_PER_CLIENT + 1) + " clients=" + CLIENTS
                + " messages=" + messages.get() + " gathered-writes=" + gatheredWrites.get()
                + " bytes-moved=" + bytesToServer.get() + " descriptors: " + descriptors + (SOAK ? " (soak)" : ""));
    }

    private void acceptAll(UnixServerSocket server, ExecutorService handlers, int connections) {
        try {
            for (int i = 0; i < connections; i++) {
                UnixSocket peer = server.accept();
                handlers.execute(() -> serve(peer));
            }
        } catch (IOException e) {
            throw new AssertionError("accept failed", e);
        }
    }

    /** Reads a count and that many bytes, then answers with the count and the checksum of what it read. */
    private void serve(UnixSocket peer) {
        SplittableRandom random = new SplittableRandom();
        try (peer) {
            USInputStream in = peer.getInputStream();
            long expected = new DataInputStream(in).readLong();
            CRC32C checksum = new CRC32C();
            byte[] buffer = new byte[MIB + 64];
            long received = 0;
            while (received < expected) {
                if (random.nextInt(64) == 0) {
                    int b = in.read();
                    if (b == -1) {
                        break;
                    }
                    checksum.update(b);
                    received++;
                    continue;
                }
                int offset = random.nextInt(64);
                int length = (int) Math.min(1 + random.nextInt(buffer.length - offset), expected - received);
                int n = in.read(buffer, offset, length);
                if (n == -1) {
                    break;
                }
                checksum.update(buffer, offset, n);
                received += n;
            }
            DataOutputStream out = new DataOutputStream(peer.getOutputStream());
            out.writeLong(received);
            out.writeLong(checksum.getValue());
        } catch (IOException e) {
            throw new AssertionError("server side of a connection failed", e);
        }
    }

    private void runConnection(UnixSocketAddress address, SplittableRandom random) throws IOException {
        int count = 1 + random.nextInt(8);
        byte[][] bodies = new byte[count][];
        long total = 0;
        for (int i = 0; i < count; i++) {
            int size = random.nextInt(4) == 0 ? random.nextInt(MIB + 1) : random.nextInt(4097);
            bodies[i] = new byte[size];
            random.nextBytes(bodies[i]);
            total += size;
        }
        CRC32C checksum = new CRC32C();
        try (UnixSocket client = UnixSocket.connect(address)) {
            USOutputStream out = client.getOutputStream();
            new DataOutputStream(out).writeLong(total);
            for (byte[] body : bodies) {
                checksum.update(body);
                send(out, body, random);
            }
            DataInputStream in = new DataInputStream(client.getInputStream());
            assertEquals(total, in.readLong(), "bytes the server received");
            assertEquals(checksum.getValue(), in.readLong(), "checksum of the bytes the server received");
            assertEquals(-1, in.read(), "the server sent more than its answer");
        }
        bytesToServer.addAndGet(total + 8);
        messages.addAndGet(count);
    }

    private void send(USOutputStream out, byte[] body, SplittableRandom random) throws IOException {
        switch (random.nextInt(body.length < 64 ? 3 : 2)) {
            case 0 -> {
                // from the middle of a larger array
                int offset = random.nextInt(100);
                byte[] larger = new byte[offset + body.length + random.nextInt(100)];
                System.arraycopy(body, 0, larger, offset, body.length);
                out.write(larger, offset, body.length);
            }
            case 1 -> {
                gatheredWrites.incrementAndGet();
                List<byte[]> pieces = new ArrayList<>();
                for (int at = 0; at < body.length || pieces.isEmpty(); ) {
                    int piece = random.nextInt(8) == 0 ? 0 : 1 + random.nextInt(Math.max(1, Math.min(body.length - at, 256 * 1024)));
                    piece = Math.min(piece, body.length - at);
                    byte[] part = new byte[piece];
                    System.arraycopy(body, at, part, 0, piece);
                    pieces.add(part);
                    at += piece;
                }
                out.write(pieces.toArray(new byte[0][]));
            }
            default -> {
                for (byte b : body) {
                    out.write(b);
                }
            }
        }
    }
}
