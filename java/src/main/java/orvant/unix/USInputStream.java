package orvant.unix;

import java.io.IOException;
import java.io.InputStream;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantLock;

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
 * <p>A read changes no byte of the caller's array outside the region it was
 * given, whatever other threads do with the rest of that array meanwhile.
 * Reads from several threads are taken one at a time.
 *
 * <p>On a virtual thread a read that has to wait parks the virtual thread and
 * leaves its carrier free, and interrupting it closes the socket and throws
 * {@code SocketException("Closed by interrupt")} with the interrupt status
 * set; see {@link UnixSocket}.
 */
public final class USInputStream extends InputStream {
    static final int MSG_PEEK = Descriptor.MSG_PEEK;
    static final int MSG_DONTWAIT = Descriptor.MSG_DONTWAIT;
    /** The most that {@link #available()} reports: what one look at the queue copies out. */
    static final int AVAILABLE_LIMIT = 8192;

    private final UnixSocket socket;
    /** A lock that a waiting virtual thread does not pin to its carrier, as a monitor would on JDK 21 to 23. */
    private final ReentrantLock readLock = new ReentrantLock();
    private final ScratchBuffers scratch = new ScratchBuffers();
    /** Not the read lock: a look at the queue must not wait behind a blocked read. */
    private final ReentrantLock peekLock = new ReentrantLock();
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
        lockForRead();
        try {
            byte[] one = scratch.atLeast(1);
            int n = receive(one, 0, 1, 0);
            return n == -1 ? -1 : one[0] & 0xFF;
        } finally {
            readLock.unlock();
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
        lockForRead();
        try {
            byte[] through = scratch.forRead(buffer, offset, length);
            if (through == null) {
                return receive(buffer, offset, length, 0);
            }
            int n = receive(through, 0, Math.min(length, through.length), 0);
            if (n > 0) {
                System.arraycopy(through, 0, buffer, offset, n);
            }
            return n;
        } finally {
            readLock.unlock();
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
        peekLock.lock();
        try {
            if (peekArea == null) {
                peekArea = new byte[AVAILABLE_LIMIT];
            }
            byte[] area = peekArea;
            // 0 is end of stream, -1 nothing queued.
            int n = socket.descriptor.now(fd -> native_recv(fd, area, 0, area.length, MSG_PEEK | MSG_DONTWAIT, 0));
            return Math.max(n, 0);
        } finally {
            peekLock.unlock();
        }
    }

    /** Closes the socket. */
    @Override
    public void close() throws IOException {
        socket.close();
    }

    /** Takes the read lock, for a receive that must not interleave with reads; {@link #unlockAfterRead} gives it back. */
    void lockForRead() throws IOException {
        VirtualThreads.lock(readLock, socket);
    }

    void unlockAfterRead() {
        readLock.unlock();
    }

    /**
     * One receive with the socket's timeout: -1 at end of stream, else the
     * count (at least 1). The caller holds the read lock.
     */
    int receive(byte[] buffer, int offset, int length, int flags) throws IOException {
        return receiveBy(buffer, offset, length, flags, Descriptor.deadlineIn(socket.getSoTimeoutUnchecked()));
    }

    /**
     * One receive that waits until {@code deadline} ({@link System#nanoTime()},
     * or {@link Descriptor#NO_DEADLINE}): -1 at end of stream, else the count
     * (at least 1). The caller holds the read lock.
     */
    int receiveBy(byte[] buffer, int offset, int length, int flags, long deadline) throws IOException {
        int n = socket.descriptor.receive(USInputStream::native_recv, buffer, offset, length, flags, deadline);
        return n == 0 ? -1 : n;
    }

    private static native int native_recv(int fd, byte[] buffer, int offset, int length, int flags, int timeoutMicros)
            throws UnixIOException;
}
