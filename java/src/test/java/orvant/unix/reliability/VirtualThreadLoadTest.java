package orvant.unix.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.DataInputStream;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.zip.CRC32C;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import orvant.unix.USInputStream;
import orvant.unix.USOutputStream;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;
import orvant.unix.TestSupport;
import orvant.unix.VirtualThreadFixtures;

/**
 * Ten thousand connections at once, each served by a virtual thread that
 * echoes what it reads and checksums it (CRC-32C); the other ends are the
 * JDK's own non-blocking channels in a child JVM, which checksum what they
 * send and what comes back. At least 10 GiB move in all (both directions),
 * every byte checksummed at both ends, none lost; afterwards this process
 * has the sockets and the platform threads it had before. The size is
 * {@code -Dtarvel.load.connections} and {@code -Dtarvel.load.gib}; the
 * benchmark script runs it at full size. Skipped before JDK 21.
 */
class VirtualThreadLoadTest {
    private static final int CONNECTIONS = Integer.getInteger("tarvel.load.connections", 10_000);
    private static final long TOTAL_BYTES = (long) (Double.parseDouble(System.getProperty("tarvel.load.gib", "10")) * (1L << 30));
    private static final int CHUNK = 16 * 1024;

    @TempDir
    Path directory;

    @Test
    void tenThousandVirtualThreadsEchoTenGibibytesAndEveryByteArrives() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        Path socketPath = directory.resolve("load.sock");
        // Each direction carries half; each connection a little more than its share.
        long perConnection = TOTAL_BYTES / 2 / CONNECTIONS + 1;
        AtomicLong echoed = new AtomicLong();
        AtomicReference<Throwable> serverFailure = new AtomicReference<>();
        int socketsBefore = TestSupport.openSockets();
        // The JDK's own threads that stay once started (the process reaper, the virtual
        // threads' helpers) come first, so that the count shows only the library's.
        new ProcessBuilder("true").start().waitFor();
        VirtualThreadFixtures.pingPong(10, "before the load");
        int threadsBefore = platformThreads();
        long started = System.nanoTime();
        String peer;
        ExecutorService handlers = VirtualThreadFixtures.perTaskExecutor();
        try (UnixServerSocket server = UnixServerSocket.bind(UnixSocketAddress.path(socketPath))) {
            handlers.execute(() -> {
                try {
                    for (int i = 0; i < CONNECTIONS; i++) {
                        UnixSocket connection = server.accept();
                        handlers.execute(() -> echo(connection, echoed, serverFailure));
                    }
                } catch (Throwable e) {
                    serverFailure.compareAndSet(null, e);
                }
            });
            peer = runPeer(socketPath, perConnection);
            handlers.shutdown();
            assertTrue(handlers.awaitTermination(5, TimeUnit.MINUTES), "a handler did not finish");
        } finally {
            handlers.shutdownNow();
        }
        double seconds = (System.nanoTime() - started) / 1e9;
        if (serverFailure.get() != null) {
            throw new AssertionError("the server side failed; the peer said: " + peer, serverFailure.get());
        }
        long moved = Child.figure(peer, "load-peer", "bytes-moved");
        assertEquals(0, Child.figure(peer, "load-peer", "mismatches"), peer);
        assertEquals(CONNECTIONS, Child.figure(peer, "load-peer", "checked"), peer);
        assertEquals(moved, 2 * echoed.get() + 16L * CONNECTIONS, "bytes the server echoed, and the lengths and checksums");
        assertTrue(moved >= TOTAL_BYTES, "moved " + moved + " bytes");
        assertEquals(socketsBefore, TestSupport.openSockets(), "sockets open after every connection was closed");
        VirtualThreadFixtures.awaitNoConnectThreads();
        assertEquals(threadsBefore, platformThreads(), () -> "platform threads, less the virtual threads' carriers: "
                + Thread.getAllStackTraces().keySet());
        Figures.print("virtual-thread-load", String.format("connections=%d bytes-moved=%d seconds=%.1f mb-per-s=%.0f"
                + " mismatches=0 sockets=%d->%d platform-threads=%d->%d", CONNECTIONS, moved, seconds, moved / seconds / 1e6,
                socketsBefore, TestSupport.openSockets(), threadsBefore, platformThreads()));
    }

    /** Runs the other ends in a child JVM until they are done; returns what it printed, or fails. */
    private static String runPeer(Path socketPath, long perConnection) throws Exception {
        Path output = Files.createTempFile("tarvel-load-peer-", ".out");
        try {
            Process process = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-cp", Child.classPath(), LoadPeer.class.getName(), socketPath.toString(), Integer.toString(CONNECTIONS),
                    Long.toString(perConnection), Integer.toString(Runtime.getRuntime().availableProcessors()))
                    .redirectErrorStream(true).redirectOutput(output.toFile()).start();
            if (!process.waitFor(20, TimeUnit.MINUTES)) {
                process.destroyForcibly().waitFor();
                fail("the peer hung: " + Files.readString(output));
            }
            String printed = Files.readString(output);
            assertEquals(0, process.exitValue(), printed);
            return printed;
        } finally {
            Files.deleteIfExists(output);
        }
    }

    /** Reads the length, then echoes that many bytes, then sends their checksum. */
    private static void echo(UnixSocket connection, AtomicLong echoed, AtomicReference<Throwable> failure) {
        try (connection) {
            USInputStream in = connection.getInputStream();
            USOutputStream out = connection.getOutputStream();
            long length = new DataInputStream(in).readLong();
            CRC32C checksum = new CRC32C();
            byte[] buffer = new byte[CHUNK];
            for (long got = 0; got < length; ) {
                int n = in.read(buffer, 0, (int) Math.min(buffer.length, length - got));
                if (n == -1) {
                    throw new IOException("end of stream after " + got + " of " + length + " bytes");
                }
                checksum.update(buffer, 0, n);
                out.write(buffer, 0, n);
                got += n;
            }
            out.write(ByteBuffer.allocate(8).putLong(checksum.getValue()).array());
            echoed.addAndGet(length);
        } catch (Throwable e) {
            failure.compareAndSet(null, e);
        }
    }

    /**
     * Platform threads alive now, less the carriers of virtual threads, which
     * the scheduler keeps for a while, and the library's waiting threads,
     * which the test waits to end.
     */
    private static int platformThreads() {
        return (int) Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.getThreadGroup() == null || !"CarrierThreads".equals(t.getThreadGroup().getName()))
                .filter(t -> !t.getName().startsWith(VirtualThreadFixtures.CONNECT_THREADS))
                .count();
    }

    /**
     * The other ends, in a child JVM: the JDK's Unix-domain channels, every
     * connection opened before any sends, then a few selector threads that
     * send each connection's length and bytes, checksum what they send and
     * what comes back, and compare both with the server's checksum.
     */
    public static final class LoadPeer {
        private static final int SOURCE = 1 << 20;

        private LoadPeer() {
        }

        public static void main(String[] args) throws Exception {
            UnixDomainSocketAddress address = UnixDomainSocketAddress.of(args[0]);
            int connections = Integer.parseInt(args[1]);
            long perConnection = Long.parseLong(args[2]);
            int threads = Math.max(1, Integer.parseInt(args[3]) / 2);
            byte[] source = new byte[SOURCE + 65536];
            new SplittableRandom(42).nextBytes(source);
            List<List<Connection>> shares = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                shares.add(new ArrayList<>());
            }
            SplittableRandom random = new SplittableRandom(7);
            for (int i = 0; i < connections; i++) {
                SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
                channel.connect(address);
                channel.configureBlocking(false);
                shares.get(i % threads).add(new Connection(channel, perConnection + random.nextInt(65536), random.nextInt(SOURCE)));
            }
            AtomicLong moved = new AtomicLong();
            AtomicLong mismatches = new AtomicLong();
            AtomicLong checked = new AtomicLong();
            List<Thread> loops = new ArrayList<>();
            AtomicReference<Throwable> failure = new AtomicReference<>();
            for (List<Connection> share : shares) {
                Thread loop = new Thread(() -> {
                    try {
                        serve(share, source, moved, mismatches, checked);
                    } catch (Throwable e) {
                        failure.compareAndSet(null, e);
                    }
                });
                loop.start();
                loops.add(loop);
            }
            for (Thread loop : loops) {
                loop.join();
            }
            if (failure.get() != null) {
                throw new AssertionError(failure.get());
            }
            System.out.println("load-peer connections=" + connections + " bytes-moved=" + moved.get() + " checked="
                    + checked.get() + " mismatches=" + mismatches.get());
        }

        private static void serve(List<Connection> share, byte[] source, AtomicLong moved, AtomicLong mismatches,
                AtomicLong checked) throws IOException {
            ByteBuffer incoming = ByteBuffer.allocate(65536);
            try (Selector selector = Selector.open()) {
                for (Connection c : share) {
                    c.channel.register(selector, SelectionKey.OP_READ | SelectionKey.OP_WRITE, c);
                }
                int open = share.size();
                while (open > 0) {
                    selector.select();
                    for (SelectionKey key : selector.selectedKeys()) {
                        Connection c = (Connection) key.attachment();
                        if (key.isValid() && key.isWritable()) {
                            moved.addAndGet(c.send(source));
                            if (c.allSent()) {
                                key.interestOps(SelectionKey.OP_READ);
                            }
                        }
                        if (key.isValid() && key.isReadable()) {
                            incoming.clear();
                            int n = c.channel.read(incoming);
                            if (n == -1) {
                                throw new IOException("end of stream after " + c.received + " bytes of " + (c.length + 8));
                            }
                            moved.addAndGet(n);
                            c.receive(incoming.array(), n);
                            if (c.done()) {
                                if (!c.matches()) {
                                    mismatches.incrementAndGet();
                                }
                                checked.incrementAndGet();
                                key.cancel();
                                c.channel.close();
                                open--;
                            }
                        }
                    }
                    selector.selectedKeys().clear();
                }
            }
        }

        /** One connection's progress: what went out, what came back, and their checksums. */
        private static final class Connection {
            final SocketChannel channel;
            final long length;
            final int start;
            final ByteBuffer header;
            final CRC32C sent = new CRC32C();
            final CRC32C echoed = new CRC32C();
            final byte[] trailer = new byte[8];
            long sentBytes;
            long received;

            Connection(SocketChannel channel, long length, int start) {
                this.channel = channel;
                this.length = length;
                this.start = start;
                this.header = ByteBuffer.allocate(8).putLong(0, length);
            }

            /** Sends what the socket takes now; returns how many bytes went. */
            long send(byte[] source) throws IOException {
                if (header.hasRemaining()) {
                    return channel.write(header);
                }
                // The bytes run through the source from a place of their own, wrapping round.
                int from = (int) ((start + sentBytes) % SOURCE);
                int size = (int) Math.min(65536, length - sentBytes);
                int n = channel.write(ByteBuffer.wrap(source, from, size));
                sent.update(source, from, n);
                sentBytes += n;
                return n;
            }

            boolean allSent() {
                return !header.hasRemaining() && sentBytes == length;
            }

            void receive(byte[] bytes, int n) {
                int echo = (int) Math.max(0, Math.min(n, length - received));
                echoed.update(bytes, 0, echo);
                for (int i = echo; i < n; i++) {
                    trailer[(int) (received + i - length)] = bytes[i];
                }
                received += n;
            }

            boolean done() {
                return received == length + 8;
            }

            boolean matches() {
                long server = ByteBuffer.wrap(trailer).getLong();
                return sent.getValue() == echoed.getValue() && server == sent.getValue();
            }
        }
    }
}
