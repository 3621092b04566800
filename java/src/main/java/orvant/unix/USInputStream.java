package orvant.unix;

import java.io.IOException;
import java.io.InputStream;

/**
 * The bytes that arrive on a {@link UnixSocket}, in the manner of a
 * {@code java.net.Socket}'s input stream: {@code read} blocks until at least
 * one byte or the end of the stream is there, returns -1 at end of stream,
 * and with {@link UnixSocket#setSoTimeout} set waits at most that long before
 * it throws {@link java.net.SocketTimeoutException}; bytes that are already there when
 * the read starts are returned however late the reading thread gets to run.
 * A read interrupted by a signal goes on with the time that is left. Closing
 * this stream closes the socket; a close from another thread makes a blocked
 * read return -1 or throw {@code SocketException("Socket closed")}.
 *
 * <p>A read changes no byte of the caller's array but those it received,
 * whatever other threads do with the rest of that array meanwhile. Reads
 * from several threads are taken one at a time.
 *
 * <p>On a virtual thread a read that has to wait parks the virtual thread and
 * leaves its carrier free, and interrupting it closes the socket and throws
 * {@code SocketException("Closed by interrupt")} with the interrupt status
 * set; see {@link UnixSocket}.
 */
public final class USInputStream extends InputStream {
    private final ConnectionCore connection;

    USInputStream(ConnectionCore connection) {
        this.connection = connection;
    }

    /**
     * Reads one byte.
     *
     * @return the byte as 0 to 255, or -1 at end of stream
     * @throws java.net.SocketTimeoutException when the timeout passes first
     * @throws IOException when the socket is closed or the kernel refuses
     */
    @Override
    public int read() throws IOException {
        return connection.read(USInputStream::native_recv);
    }

    /**
     * Reads up to {@code length} bytes into {@code buffer} from {@code offset}
     * on. No byte changes but those received.
     *
     * @return the number of bytes read, at least 1; 0 if {@code length} is 0; -1 at end of stream
     * @throws IndexOutOfBoundsException if the region does not lie inside the buffer
     * @throws java.net.SocketTimeoutException when the timeout passes first
     * @throws IOException when the socket is closed or the kernel refuses
     */
    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
        return connection.read(USInputStream::native_recv, buffer, offset, length);
    }

    /**
     * Returns how many bytes a read could take now without blocking: a look
     * at the socket's queue that neither waits nor takes anything. It is a
     * lower bound: at most {@value ConnectionCore#AVAILABLE_LIMIT} however many bytes are
     * queued, and 0 when nothing is queued and at end of stream. It does not
     * wait for a read that another thread has blocked in.
     *
     * @return the number of bytes that can be read without blocking, 0 to {@value ConnectionCore#AVAILABLE_LIMIT}
     * @throws IOException when the socket is closed ({@code SocketException("Socket closed")}) or the kernel refuses
     */
    @Override
    public int available() throws IOException {
        return connection.available(USInputStream::native_recv);
    }

    /** Closes the socket. */
    @Override
    public void close() throws IOException {
        connection.close();
    }

    static native int native_recv(int fd, byte[] buffer, int offset, int length, int flags, int timeoutMicros)
            throws UnixIOException;
}
