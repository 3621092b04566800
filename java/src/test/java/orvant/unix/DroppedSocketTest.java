package orvant.unix;

import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.openSockets;
import static orvant.unix.TestSupport.uniqueAbstractName;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Sockets dropped without a close give their descriptors back once
 * collected, as the JDK's do: once, and never while a call on them runs.
 */
class DroppedSocketTest {
    @TempDir
    Path dir;

    @Test
    void droppedConnectionsGiveTheirDescriptorsBack() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName())) {
            int before = openSockets();
            openAndDrop(server, 300);
            assertTrue(openSockets() >= before + 600, "both ends of 300 connections are open until collected");
            collectUntil(() -> openSockets() <= before, () -> openSockets() - before + " sockets still open");
        }
    }

    private static void openAndDrop(UnixServerSocket server, int connections) throws IOException {
        for (int i = 0; i < connections; i++) {
            UnixSocket.connect(server.address());
            server.accept();
        }
    }

    /** The cleaner of a socket closed by hand must not close the number again once another socket has it. */
    @Test
    void aClosedSocketThatIsDroppedIsNotClosedAgain() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName())) {
            int number = closeAndDrop(server);
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                assertEquals(number, TestSupport.fd(client), "the new connection has the dropped socket's number");
                collectUntil(new Rounds(10), () -> "");
                assertConnected(client, peer);
            }
        }
    }

    private static int closeAndDrop(UnixServerSocket server) throws IOException {
        UnixSocket client = UnixSocket.connect(server.address());
        int number = TestSupport.fd(client);
        server.accept().close();
        client.close();
        return number;
    }

    /** Only the stream is kept: the socket object is garbage, the connection is not. */
    @Test
    void aSocketWhoseStreamIsStillReadIsNotClosed() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName());
             UnixSocket client = UnixSocket.connect(server.address())) {
            InputStream in = server.accept().getInputStream();
            CompletableFuture<byte[]> read = CompletableFuture.supplyAsync(() -> {
                try {
                    return in.readNBytes(3);
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            collectUntil(new Rounds(10), () -> "");
            assertFalse(read.isDone(), "the read still waits");
            client.getOutputStream().write(new byte[] {1, 2, 3});
            assertArrayEquals(new byte[] {1, 2, 3}, read.get(30, TimeUnit.SECONDS));
        }
    }

    @Test
    void aDroppedServerIsClosedAndRemovesItsOwnFile() throws Exception {
        Path file = dir.resolve("dropped.sock");
        int before = openSockets();
        bindAndDrop(UnixSocketAddress.path(file));
        assertTrue(Files.exists(file));
        collectUntil(() -> openSockets() <= before && !Files.exists(file), () -> "server still open, or its file still there");
        try (UnixServerSocket again = UnixServerSocket.bind(UnixSocketAddress.path(file))) {
            assertFalse(again.isClosed(), "the path is free again");
        }
    }

    private static void bindAndDrop(UnixSocketAddress address) throws IOException {
        UnixServerSocket.bind(address, BindOption.DELETE_ON_CLOSE);
    }

    /** Collects garbage until {@code done} holds; fails after 30 s. */
    static void collectUntil(BooleanSupplier done, java.util.function.Supplier<String> what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        List<byte[]> pressure = new ArrayList<>();
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > deadline) {
                fail("after 30 s of collections: " + what.get());
            }
            System.gc();
            pressure.add(new byte[1 << 20]);
            if (pressure.size() > 16) {
                pressure.clear();
            }
            Thread.sleep(20);
        }
    }

    /** Done after a number of rounds of collection: for a check that nothing happens. */
    private static final class Rounds implements BooleanSupplier {
        private int left;

        Rounds(int rounds) {
            left = rounds;
        }

        @Override
        public boolean getAsBoolean() {
            return left-- <= 0;
        }
    }
}
