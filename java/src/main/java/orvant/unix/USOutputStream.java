package orvant.unix;

import java.io.IOException;
import java.io.OutputStream;
import java.util.Objects;

/**
 * The bytes that leave a {@link UnixSocket}, in the manner of a
 * {@code java.net.Socket}'s output stream: every {@code write} sends all its
 * bytes or throws. Writing to a peer that has gone throws a
 * {@link UnixIOException} with EPIPE (the JVM ignores the SIGPIPE that comes
 * with it). Closing this stream closes the socket.
 *
 * <p>A write never changes the arrays it sends from, whatever other threads
 * do with them meanwhile. Writes from several threads are taken one at a
 * time, so the bytes of one write are never mixed with another's.
 *
 * <p>On a virtual thread a send that would have to wait for room in the
 * socket's buffer parks the virtual thread in a poller; interrupting it
 * closes the socket and throws {@code SocketException("Closed by
 * interrupt")} with the interrupt status set; see {@link UnixSocket}.
 */
public final class USOutputStream extends OutputStream {
    private final ConnectionCore connection;

    USOutputStream(ConnectionCore connection) {
        this.connection = connection;
    }

    /**
     * Sends one byte, the low eight bits of {@code b}.
     *
     * @throws IOException when the socket is closed or the kernel refuses
     */
    @Override
    public void write(int b) throws IOException {
        connection.write(USOutputStream::native_send, b);
    }

    /**
     * Sends {@code length} bytes of {@code buffer} from {@code offset} on, all
     * of them. The bytes are copied out of {@code buffer} as they go: bytes
     * that another thread changes meanwhile may go out old or new.
     *
     * @throws IndexOutOfBoundsException if the region does not lie inside the buffer
     * @throws IOException when the socket is closed or the kernel refuses
     */
    @Override
    public void write(byte[] buffer, int offset, int length) throws IOException {
        connection.write(USOutputStream::native_send, buffer, offset, length);
    }

    /**
     * Sends all the arrays, in order, as one gathered write: their bytes are
     * copied into a few larger arrays, which the kernel takes several at a
     * time. The write works on the list as it was when called: later changes
     * to {@code buffers} change nothing, and bytes that another thread changes
     * in one of its arrays meanwhile may go out old or new. Either every byte
     * is sent or an exception is thrown; after an exception an unknown part of
     * them may have gone out.
     *
     * @param buffers the arrays to send; none may be null
     * @throws NullPointerException if {@code buffers} or one of its arrays is null
     * @throws IOException when the socket is closed or the kernel refuses
     */
    public void write(byte[][] buffers) throws IOException {
        byte[][] list = Objects.requireNonNull(buffers, "buffers").clone();
        for (int i = 0; i < list.length; i++) {
            if (list[i] == null) {
                throw new NullPointerException("buffers[" + i + "] is null");
            }
        }
        connection.writeGathered(USOutputStream::native_send, USOutputStream::native_send, list);
    }

    /** Does nothing: bytes are never held back. */
    @Override
    public void flush() {
        // every write has reached the kernel when it returns
    }

    /** Closes the socket. */
    @Override
    public void close() throws IOException {
        connection.close();
    }

    static native int native_send(int fd, byte[] buffer, int offset, int length) throws UnixIOException;

    static native int native_send(int fd, byte[][] buffers) throws UnixIOException;
}
