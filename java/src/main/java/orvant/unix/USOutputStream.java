package orvant.unix;

import java.io.IOException;
import java.io.OutputStream;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantLock;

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
 * <p>On a virtual thread every send is made by a platform thread while the
 * virtual thread parks, since any send may have to wait for room in the
 * socket's buffer; interrupting it closes the socket and throws {@code
 * SocketException("Closed by interrupt")} with the interrupt status set; see
 * {@link UnixSocket}.
 */
public final class USOutputStream extends OutputStream {
    private static final int CHUNK = 1 << 15;
    private static final int CHUNKS_PER_SEND = 4;
    private static final byte[] EMPTY = {};

    private final UnixSocket socket;
    /** A lock that a waiting virtual thread does not pin to its carrier, as a monitor would on JDK 21 to 23. */
    private final ReentrantLock writeLock = new ReentrantLock();
    private final ScratchBuffers scratch = new ScratchBuffers();
    /** The chunks of a coalesced send, made on first use; guarded by the write lock. */
    private byte[][] fullChunks;
    private byte[][] chunkList;
    private byte[] lastChunk = EMPTY;

    USOutputStream(UnixSocket socket) {
        this.socket = socket;
    }

    /**
     * Sends one byte, the low eight bits of {@code b}.
     *
     * @throws IOException when the socket is closed or the kernel refuses
     */
    @Override
    public void write(int b) throws IOException {
        lockForWrite();
        try {
            byte[] one = scratch.atLeast(1);
            one[0] = (byte) b;
            sendAll(one, 0, 1);
        } finally {
            writeLock.unlock();
        }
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
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        if (length == 0) {
            socket.descriptor.fd();  // on a closed socket even an empty write throws
            return;
        }
        lockForWrite();
        try {
            socket.descriptor.waitingWork(() -> {
                byte[] through = scratch.atLeast(length);
                for (int done = 0; done < length; ) {
                    int chunk = Math.min(length - done, through.length);
                    System.arraycopy(buffer, offset + done, through, 0, chunk);
                    sendAll(through, 0, chunk);
                    done += chunk;
                }
                return null;
            });
        } finally {
            writeLock.unlock();
        }
    }

    /**
     * Sends all the arrays, in order, as one gathered write: their bytes are
     * copied into a few larger arrays of this stream's, which the kernel
     * takes several at a time. The write works on the list as it was when
     * called: later changes to {@code buffers} change nothing, and bytes that
     * another thread changes in one of its arrays meanwhile may go out old or
     * new. Either every byte is sent or an exception is thrown; after an
     * exception an unknown part of them may have gone out.
     *
     * @param buffers the arrays to send; none may be null
     * @throws NullPointerException if {@code buffers} or one of its arrays is null
     * @throws IOException when the socket is closed or the kernel refuses
     */
    public void write(byte[][] buffers) throws IOException {
        byte[][] list = Objects.requireNonNull(buffers, "buffers").clone();
        long total = 0;
        for (int i = 0; i < list.length; i++) {
            if (list[i] == null) {
                throw new NullPointerException("buffers[" + i + "] is null");
            }
            total += list[i].length;
        }
        if (total == 0) {
            socket.descriptor.fd();  // on a closed socket even an empty write throws
            return;
        }
        long bytes = total;
        lockForWrite();
        try {
            socket.descriptor.waitingWork(() -> {
                sendCoalesced(list, bytes);
                return null;
            });
        } finally {
            writeLock.unlock();
        }
    }

    /** Does nothing: bytes are never held back. */
    @Override
    public void flush() {
        // every write has reached the kernel when it returns
    }

    /** Closes the socket. */
    @Override
    public void close() throws IOException {
        socket.close();
    }

    /** Takes the write lock, for a send that must not interleave with writes; {@link #unlockAfterWrite} gives it back. */
    void lockForWrite() throws IOException {
        VirtualThreads.lock(writeLock, socket);
    }

    void unlockAfterWrite() {
        writeLock.unlock();
    }

    /** One gathered send of this stream's chunks, up to the first null. The caller holds the write lock. */
    private void sendGathered(byte[][] buffers) throws IOException {
        socket.descriptor.waiting(fd -> native_send(fd, buffers));
    }

    /**
     * Copies the arrays into a few chunks and sends those, gathered. The
     * library writes its copy of every array back when it gives the array
     * back, so a caller's array must never reach it; and it obtains and gives
     * back every array on its own, which for arrays of a few hundred bytes
     * costs far more than the copy. The chunks are this stream's, reused; the
     * last one of a send is exactly as long as the bytes left, and is kept
     * for the next send of the same shape.
     */
    private void sendCoalesced(byte[][] buffers, long total) throws IOException {
        if (chunkList == null) {
            fullChunks = new byte[CHUNKS_PER_SEND][];
            chunkList = new byte[CHUNKS_PER_SEND + 1][];
        }
        int element = 0;
        int from = 0;
        long left = total;
        while (left > 0) {
            int count = 0;
            while (count < CHUNKS_PER_SEND && left > 0) {
                int size = (int) Math.min(CHUNK, left);
                byte[] chunk = chunk(count, size);
                for (int filled = 0; filled < size; ) {
                    byte[] source = buffers[element];
                    int n = Math.min(source.length - from, size - filled);
                    System.arraycopy(source, from, chunk, filled, n);
                    filled += n;
                    from += n;
                    if (from == source.length) {
                        element++;
                        from = 0;
                    }
                }
                chunkList[count++] = chunk;
                left -= size;
            }
            chunkList[count] = null;  // the list ends here
            sendGathered(chunkList);
        }
    }

    private byte[] chunk(int index, int size) {
        if (size == CHUNK) {
            if (fullChunks[index] == null) {
                fullChunks[index] = new byte[CHUNK];
            }
            return fullChunks[index];
        }
        if (lastChunk.length != size) {
            lastChunk = new byte[size];
        }
        return lastChunk;
    }

    /** Sends again after a short count until every byte is out. The caller holds the write lock. */
    private void sendAll(byte[] buffer, int offset, int length) throws IOException {
        for (int done = 0; done < length; ) {
            int from = offset + done;
            int left = length - done;
            done += socket.descriptor.waiting(fd -> native_send(fd, buffer, from, left));
        }
    }

    private static native int native_send(int fd, byte[] buffer, int offset, int length) throws UnixIOException;

    private static native int native_send(int fd, byte[][] buffers) throws UnixIOException;
}
