package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A connected pair of one library on a path socket in a fresh directory,
 * and optionally a peer thread that serves the accepted end while the
 * benchmark thread uses the client end. Closing the client ends the peer:
 * its read sees end of stream, or its write fails.
 */
final class Fixture implements Closeable {
    private static final long PEER_EXIT_MILLIS = 5_000;

    /** What the peer thread does with its end until the connection ends. */
    interface PeerLoop {
        void run(Connection peer) throws IOException;
    }

    final Library library;
    final Path directory;
    final Path socketPath;
    final Listener listener;
    final Connection client;
    final Connection server;
    private Thread peer;

    private Fixture(Library library, Path directory, Path socketPath, Listener listener, Connection client,
            Connection server) {
        this.library = library;
        this.directory = directory;
        this.socketPath = socketPath;
        this.listener = listener;
        this.client = client;
        this.server = server;
    }

    static Fixture open(String libraryName) throws IOException {
        Library library = Library.named(libraryName);
        Path directory = Files.createTempDirectory("tarvel-bench-");
        Path socketPath = directory.resolve("s");
        Listener listener = library.listen(socketPath);
        Connection client = library.connect(socketPath);
        Connection server = listener.accept();
        return new Fixture(library, directory, socketPath, listener, client, server);
    }

    void startPeer(PeerLoop loop) {
        peer = new Thread(() -> {
            try {
                loop.run(server);
            } catch (IOException endedByClose) {
                // the benchmark closed its end: the peer's work is over
            }
        }, "bench-peer");
        peer.setDaemon(true);
        peer.start();
    }

    /** The peer that reads everything and throws it away. */
    static void drain(Connection peer, int bufferSize) throws IOException {
        byte[] buffer = new byte[bufferSize];
        while (peer.read(buffer, 0, buffer.length) != -1) {
            // discard
        }
    }

    @Override
    public void close() throws IOException {
        client.close();
        if (peer != null) {
            join();
            if (peer.isAlive()) {
                server.close();
                join();
            }
            if (peer.isAlive()) {
                throw new IllegalStateException("the peer thread did not end");
            }
        }
        server.close();
        listener.close();
        Files.deleteIfExists(socketPath);
        Files.deleteIfExists(directory);
    }

    private void join() {
        try {
            peer.join(PEER_EXIT_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
