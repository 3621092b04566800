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
 * it throws {@link SocketTimeoutException}; bytes that are already there when
 * the read starts are returned however late the reading thread gets to run.
 * A read interrupted by a signal goes on with the time that is left. Closing
 * this stream closes the socket; a close from another thread makes a blocked
 * read return -1 or throw {@code SocketException("Socket closed")}.
 *
 * <p>A read changes no byte of the caller's array outside the region it was
 * given, whatever other threads do with the rest of that array meanwhile.
 * Reads from several threads are taken one at a time.
 */
public final class USInputStream extends InputStream {
    static final int MSG_PEEK = 0x2;
    static final int MSG_DONTWAIT = 0x40;
    /** The most that {@link #available()} reports: what one look at the queue copies out. */
    static final int AVAILABLE_LIMIT = 8192;

    private final UnixSocket socket;
    private final Object readLock = new Object();
    private final ScratchBuffers scratch = new ScratchBuffers();
    /** Not the read lock: a look at the queue must not wait behind a blocked read. */
    private final Object peekLock = new Object();
    /** What {@link #available()} peeks into, made on first use; guarded by the peek lock. */
    private byte[] peekArea;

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
     * Reads up to {@code length} bytes into {@code buffer} from {@code offset}
     * on. No byte outside that region changes.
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
            socket.descriptor.fd();  // on a closed socket even an empty read throws
            return 0;
        }
        synchronized (readLock) {
            byte[] through = scratch.forRead(buffer, offset, length);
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

    /**
     * Returns how many bytes a read could take now without blocking: a look
     * at the socket's queue that neither waits nor takes anything. It is a
     * lower bound: at most {@value #AVAILABLE_LIMIT} however many bytes are
     * queued, and 0 when nothing is queued and at end of stream. It does not
     * wait for a read that another thread has blocked in.
     *
     * @return the number of bytes that can be read without blocking, 0 to {@value #AVAILABLE_LIMIT}
     * @throws IOException when the socket is closed ({@code SocketException("Socket closed")}) or the kernel refuses
     */
    @Override
    public int available() throws IOException {
        synchronized (peekLock) {
            if (peekArea == null) {
                peekArea = new byte[AVAILABLE_LIMIT];
            }
            // 0 is end of stream, -1 nothing queued.
            return Math.max(receiveOnce(peekArea, 0, peekArea.length, MSG_PEEK | MSG_DONTWAIT, 0), 0);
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
        int timeoutMillis = socket.getSoTimeoutUnchecked();
        if (timeoutMillis > 0) {
            return receiveBy(buffer, offset, length, flags, System.nanoTime() + timeoutMillis * 1_000_000L);
        }
        while (true) {
            int n = receiveOnce(buffer, offset, length, flags, 0);
            if (n != -1) {
                return n == 0 ? -1 : n;
            }
            // interrupted by a signal before anything came: receive again
        }
    }

    /**
     * One receive that ends by {@code deadline} ({@link System#nanoTime()}):
     * -1 at end of stream, else the count (at least 1). Bytes already queued
     * are taken even when the deadline has passed before the first look: a
     * thread that runs late must not report a timeout with data waiting.
     * The caller holds the read lock.
     */
    int receiveBy(byte[] buffer, int offset, int length, int flags, long deadline) throws IOException {
        while (true) {
            long leftMicros = Math.max(0, (deadline - System.nanoTime()) / 1000);
            // The wait, then a receive that does not block: the pair never
            // exceeds the time left. With none left: a receive that does not wait.
            int n = receiveOnce(buffer, offset, length, flags | MSG_DONTWAIT, (int) Math.min(leftMicros, Integer.MAX_VALUE));
            if (n != -1) {
                return n == 0 ? -1 : n;
            }
            if (leftMicros == 0) {
                throw new SocketTimeoutException("Read timed out");
            }
            // nothing came within this wait, or a signal cut it short: look at the clock again
        }
    }

    /**
     * The one call of the native receive: its count, 0 at end of stream, or
     * -1 when nothing was received (EAGAIN, or a signal before any byte).
     */
    private int receiveOnce(byte[] buffer, int offset, int length, int flags, int waitMicros) throws IOException {
        Descriptor descriptor = socket.descriptor;
        try {
            return native_recv(descriptor.fd(), buffer, offset, length, flags, waitMicros);
        } catch (UnixIOException e) {
            if (e.errno() == UnixSocket.EINTR && !descriptor.isClosed()) {
                return -1;
            }
            throw descriptor.failure(e);
        }
    }

    private static native int native_recv(int fd, byte[] buffer, int offset, int length, int flags, int timeoutMicros)
            throws UnixIOException;
}
