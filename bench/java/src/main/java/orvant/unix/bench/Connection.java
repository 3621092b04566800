package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;

/** One end of a connection: the few operations every benchmark needs, for each library measured. */
interface Connection extends Closeable {
    /** One read call: up to {@code length} bytes, -1 at end of stream. */
    int read(byte[] buffer, int offset, int length) throws IOException;

    /** Writes every byte of the region. */
    void write(byte[] buffer, int offset, int length) throws IOException;

    /** Writes every array, in order, with the library's gathered write where it has one. */
    default void writeGathered(byte[][] arrays) throws IOException {
        writeEach(arrays);
    }

    /** Writes every array, in order, one write call each. */
    default void writeEach(byte[][] arrays) throws IOException {
        for (byte[] array : arrays) {
            write(array, 0, array.length);
        }
    }
}
