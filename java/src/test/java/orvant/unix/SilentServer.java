package orvant.unix;

import java.io.IOException;
import java.util.concurrent.CompletableFuture;

/** A server that accepts one connection and reads nothing, never answering; closed at the end. */
final class SilentServer implements AutoCloseable {
    final UnixSocketAddress address = TestSupport.uniqueAbstractName();
    private final UnixServerSocket listener = UnixServerSocket.bind(address);
    /** The one connection, once a client has made it. */
    final CompletableFuture<UnixSocket> accepted = TestSupport.inBackground(listener::accept);

    SilentServer() throws IOException {
    }

    @Override
    public void close() throws Exception {
        listener.close();
        if (accepted.isDone() && !accepted.isCompletedExceptionally()) {
            accepted.get().close();
        }
    }
}
