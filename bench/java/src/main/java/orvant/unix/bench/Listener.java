package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;

/** A listening socket of one library. */
interface Listener extends Closeable {
    Connection accept() throws IOException;
}
