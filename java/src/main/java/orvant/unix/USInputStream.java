package orvant.unix;

import java.io.IOException;
import java.io.InputStream;
import java.net.SocketTimeoutException;
import java.util.Objects;

/**
 * The bytes that arrive on a {@link UnixSocket}, in the manner of a
 * {@code java.net.Socket}'s input stream: {@code read} blocks until at least
 * one byte or the end of the stream is there, returns -1 at end of stream,
 * and with {@link UnixSocket#setSoTimeout} set waits at most that long before
 * it throws {@link SocketTimeoutException}. A read interrupted by a signal
 * goes on with the time that is left. Closing this stream closes the socket;
 * a close from another thread makes a blocked read return -1 or throw
 * {@code SocketException("Socket closed")}.
 *
 * <p>Reads from several threads are taken one at a time.
 */
public final class USInputStream extends InputStream {
    static final int MSG_PEEK = 0x2;
    static final int MSG_DONTWAIT = 0x40;

    private final UnixSocket socket;
    private final Object readLock = new Object();
    private final ScratchBuffers scratch = new ScratchBuffers();

    USInputStream(UnixSocket socket) {
        this.socket = socket;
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
        synchronized (readLock) {
            byte[] one = scratch.atLeast(1);
            int n = receive(one, 0, 1, 0);
            return n == -1 ? -1 : one[0] & 0xFF;
        }
    }

    /**
     * Reads up to {@code length} bytes into {@code buffer} from {@code offset} on.
     *
     * @return the number of bytes read, at least 1; 0 if {@code length} is 0; -1 at end of stream
     * @throws IndexOutOfBoundsException if the region does not lie inside the buffer
     * @throws java.net.SocketTimeoutException when the timeout passes first
     * @throws IOException when the socket is closed or the kernel refuses
     */
    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        if (length == 0) {
            return 0;
        }
        synchronized (readLock) {
            byte[] through = scratch.through(buffer, length);
            if (through == null) {
                return receive(buffer, offset, length, 0);
            }
            int n = receive(through, 0, Math.min(length, through.length), 0);
            if (n > 0) {
                System.arraycopy(through, 0, buffer, offset, n);
            }
            return n;
        }
    }

    /** Closes the socket. */
    @Override
    public void close() throws IOException {
        socket.close();
    }

    /** Takes the read lock, for a receive that must not interleave with reads. */
    Object readLock() {
        return readLock;
    }

    /**
     * One receive with the socket's timeout: -1 at end of stream, else the
     * count (at least 1). The caller holds the read lock.
     */
    int receive(byte[] buffer, int offset, int length, int flags) throws IOException {
        Descriptor descriptor = socket.descriptor;
        int timeoutMillis = socket.getSoTimeoutUnchecked();
        long deadline = timeoutMillis > 0 ? System.nanoTime() + timeoutMillis * 1_000_000L : 0;
        while (true) {
            int fd = descriptor.fd();
            int waitMicros = 0;
            int callFlags = flags;
            if (timeoutMillis > 0) {
                long leftMicros = (deadline - System.nanoTime()) / 1000;
                if (leftMicros <= 0) {
                    throw new SocketTimeoutException("Read timed out");
                }
                // The wait, then a receive that does not block: the pair never exceeds the timeout.
                waitMicros = (int) Math.min(leftMicros, Integer.MAX_VALUE);
                callFlags |= MSG_DONTWAIT;
            }
            int n;
            try {
                n = native_recv(fd, buffer, offset, length, callFlags, waitMicros);
            } catch (UnixIOException e) {
                if (e.errno() == UnixSocket.EINTR && !descriptor.isClosed()) {
                    continue;
                }
                throw descriptor.failure(e);
            }
            if (n > 0) {
                return n;
            }
            if (n == 0) {
                return -1;
            }
            // -1 with no exception: EAGAIN, nothing came within this wait; the
            // loop's top tells a timeout from a wait cut short.
        }
    }

    private static native int native_recv(int fd, byte[] buffer, int offset, int length, int flags, int timeoutMicros)
            throws UnixIOException;
}
