package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;

/** A listening socket of one library. */
interface Listener extends Closeable {
    Connection accept() throws IOException;

    /** What accepting one connection takes for a library. */
    interface Acceptor {
        Connection accept() throws IOException;
    }

    /** The listener that accepts through {@code acceptor} and closes {@code server}. */
    static Listener of(Acceptor acceptor, Closeable server) {
        return new Listener() {
            @Override
            public Connection accept() throws IOException {
                return acceptor.accept();
            }

            @Override
            public void close() throws IOException {
                server.close();
            }
        };
    }
}
