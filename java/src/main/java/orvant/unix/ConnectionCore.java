package orvant.unix;

import java.io.EOFException;
import java.io.IOException;
import java.lang.ref.Reference;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantLock;

/**
 * One connection: its descriptor and what every call on it shares, the read
 * and write locks, the read timeout, and the receive and send loops. The
 * streams and {@link UnixSocket} are views that pass in their own native
 * calls, so that nothing here depends on them.
 *
 * <p>Reads and writes go through arrays of the library's own ({@link
 * ScratchArrays}, or a small one of this connection's for small transfers):
 * a read changes only the bytes it received in the caller's array, and a
 * write never changes its source.
 *
 * <p>No wait outlives its socket. A close from another thread wakes a wait
 * at once (the socket is shut down before its number is closed), and the
 * number stays this socket's until every call has left ({@link Descriptor}),
 * so no call can wait on, read from or write to a number given to another
 * file. A read ended by a close throws {@code SocketException("Socket
 * closed")}; -1 is the peer's end of stream alone.
 */
final class ConnectionCore {
    /** Transfers up to this many bytes go through this connection's own small arrays. */
    static final int SMALL = 256;
    /**
     * The size a small array starts at: it grows to the largest small transfer
     * so far, since the library copies the whole array in and out on every
     * call, and a connection that moves single bytes copies only these.
     */
    private static final int SMALLEST = 16;
    /** The most that {@link #available} reports: what one look at the queue copies out. */
    static final int AVAILABLE_LIMIT = 8192;
    /** The longest one native wait for bytes, in microseconds: what an int holds (35 minutes). */
    private static final int LONGEST_WAIT_MICROS = Integer.MAX_VALUE;
    /** The coalesced chunks of a gathered write: four of these go to the kernel in one call. */
    private static final int CHUNK = 1 << 15;
    private static final int CHUNKS_PER_SEND = 4;

    /** The native receive: {@code USInputStream.native_recv}. */
    @FunctionalInterface
    interface Receive {
        int on(int fd, byte[] buffer, int offset, int length, int flags, int waitMicros) throws UnixIOException;
    }

    /** The native send of one region: {@code USOutputStream.native_send}. */
    @FunctionalInterface
    interface Send {
        int on(int fd, byte[] buffer, int offset, int length) throws UnixIOException;
    }

    /** The native gathered send: {@code USOutputStream.native_send} of a list, up to its first null. */
    @FunctionalInterface
    interface GatheredSend {
        int on(int fd, byte[][] buffers) throws UnixIOException;
    }

    /** The native receive of one byte with credentials: {@code UnixSocket.native_recv_creds}. */
    @FunctionalInterface
    interface CredentialsReceive {
        byte on(int fd, int[] credentials) throws UnixIOException;
    }

    /** The native send of one byte with credentials: {@code UnixSocket.native_send_creds}. */
    @FunctionalInterface
    interface CredentialsSend {
        void on(int fd, byte data) throws UnixIOException;
    }

    final Descriptor descriptor;
    /** Locks that a waiting virtual thread does not pin to its carrier, as a monitor would on JDK 21 to 23. */
    private final ReentrantLock readLock = new ReentrantLock();
    private final ReentrantLock writeLock = new ReentrantLock();
    /** Not the read lock: a look at the queue must not wait behind a blocked read. */
    private final ReentrantLock peekLock = new ReentrantLock();
    private volatile int soTimeout;
    private volatile boolean inputShutdown;
    private volatile boolean outputShutdown;
    /** Made on first use; guarded by the read lock. */
    private byte[] smallRead;
    /** Made on first use; guarded by the write lock. */
    private byte[] smallWrite;

    /** The connection on {@code fd}, which {@code close} shuts down and closes. */
    ConnectionCore(int fd, Descriptor.Closer close) {
        this.descriptor = new Descriptor(this, fd, close);
    }

    void setSoTimeout(int millis) throws SocketException {
        if (millis < 0) {
            throw new IllegalArgumentException("timeout is negative: " + millis);
        }
        descriptor.fd();
        soTimeout = millis;
    }

    int soTimeout() {
        return soTimeout;
    }

    void close() throws IOException {
        descriptor.close();
    }

    /** From now on reads give end of stream, and what arrives is never delivered. */
    void shutdownInput() throws IOException {
        descriptor.fd();
        if (!inputShutdown) {
            descriptor.shutdown(Libc.SHUT_RD);
        }
        inputShutdown = true;
    }

    /** From now on writes throw, and the peer reads end of stream once it has read what was sent. */
    void shutdownOutput() throws IOException {
        descriptor.fd();
        if (!outputShutdown) {
            descriptor.shutdown(Libc.SHUT_WR);
        }
        outputShutdown = true;
    }

    boolean isInputShutdown() {
        return inputShutdown;
    }

    boolean isOutputShutdown() {
        return outputShutdown;
    }

    private void checkOutputOpen() throws SocketException {
        if (outputShutdown) {
            descriptor.fd();  // closed says so first
            throw new SocketException("Socket output is shutdown");
        }
    }

    /** Reads one byte: 0 to 255, or -1 at end of stream. */
    int read(Receive receive) throws IOException {
        lock(readLock);
        try {
            if (inputShutdown) {
                descriptor.fd();
                return -1;
            }
            byte[] one = smallRead = small(smallRead, 1);
            int n = receive(receive, one, 0, 1, 0, deadline());
            return n == -1 ? -1 : one[0] & 0xFF;
        } finally {
            readLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /** Reads up to {@code length} bytes into the region: the count, 0 for an empty region, -1 at end of stream. */
    int read(Receive receive, byte[] buffer, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        if (length == 0) {
            descriptor.fd();  // on a closed socket even an empty read throws
            return 0;
        }
        lock(readLock);
        byte[] through = null;
        try {
            if (inputShutdown) {
                descriptor.fd();
                return -1;
            }
            if (length <= SMALL) {
                through = smallRead = small(smallRead, length);
            } else {
                through = ScratchArrays.take(length);
            }
            int n = receive(receive, through, 0, Math.min(length, through.length), 0, deadline());
            if (n > 0) {
                System.arraycopy(through, 0, buffer, offset, n);
            }
            return n;
        } finally {
            if (through != null && through != smallRead) {
                ScratchArrays.give(through);
            }
            readLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * How many bytes a read could take now: a look at the queue that neither
     * waits nor takes anything, 0 to {@value #AVAILABLE_LIMIT}.
     */
    int available(Receive receive) throws IOException {
        if (inputShutdown) {
            descriptor.fd();
            return 0;
        }
        peekLock.lock();
        byte[] area = ScratchArrays.take(AVAILABLE_LIMIT);
        try {
            // 0 is end of stream, -1 nothing queued.
            int n = descriptor.call(fd -> receive.on(fd, area, 0, AVAILABLE_LIMIT, Descriptor.MSG_PEEK | Descriptor.MSG_DONTWAIT, 0));
            return Math.max(n, 0);
        } finally {
            ScratchArrays.give(area);
            peekLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Receives one byte and the credentials that came with it, with the read
     * timeout; the sender's pid, uid and gid, or none.
     */
    CredentialsMessage receiveCredentials(Receive receive, CredentialsReceive receiveCredentials) throws IOException {
        lock(readLock);
        try {
            if (inputShutdown) {
                descriptor.fd();
                throw new EOFException("the input is shut down");
            }
            // At end of stream the receive gives 0 and, with reception on, a
            // message of all-zero credentials: look before taking the byte.
            byte[] peeked = new byte[1];
            if (receive(receive, peeked, 0, 1, Descriptor.MSG_PEEK, deadline()) == -1) {
                throw new EOFException("end of stream before a credentials byte");
            }
            // A pid is never negative: -1 left in place means none came. Pid 0
            // is the kernel's "no sender recorded" (bytes queued before
            // reception was switched on, or a sender it cannot name here):
            // its ids are placeholders (the overflow uid and gid), not
            // credentials, so it counts as none too.
            int[] ids = {-1, -1, -1};
            // The byte is queued and the read lock keeps this process's other
            // readers off, so the receive takes it at once; it can wait only
            // on a socket that another process reads too. Unsigned, the byte
            // is never the -1 of a call that would have waited.
            byte data = (byte) descriptor.call(fd -> receiveCredentials.on(fd, ids) & 0xFF);
            Credentials sender = ids[0] > 0 ? Credentials.fromKernel(ids[0], ids[1], ids[2]) : null;
            return new CredentialsMessage(data, sender);
        } finally {
            readLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /** Sends one byte, the low eight bits of {@code b}. */
    void write(Send send, int b) throws IOException {
        lock(writeLock);
        try {
            checkOutputOpen();
            byte[] one = smallWrite = small(smallWrite, 1);
            one[0] = (byte) b;
            sendAll(send, one, 0, 1);
        } finally {
            writeLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /** Sends every byte of the region, copied as it goes into arrays of the library's own. */
    void write(Send send, byte[] buffer, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        if (length == 0) {
            descriptor.fd();  // on a closed socket even an empty write throws
            checkOutputOpen();
            return;
        }
        lock(writeLock);
        try {
            checkOutputOpen();
            byte[] through;
            if (length <= SMALL) {
                through = smallWrite = small(smallWrite, length);
            } else {
                through = ScratchArrays.take(length);
            }
            try {
                for (int done = 0; done < length; ) {
                    int chunk = Math.min(length - done, through.length);
                    descriptor.fd();  // closed meanwhile: copy nothing more
                    System.arraycopy(buffer, offset + done, through, 0, chunk);
                    sendAll(send, through, 0, chunk);
                    done += chunk;
                }
            } finally {
                if (through != smallWrite) {
                    ScratchArrays.give(through);
                }
            }
        } finally {
            writeLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Sends all the arrays, in order, as one gathered write of a few
     * coalesced chunks. The caller gives a list of its own, none null.
     */
    void writeGathered(Send send, GatheredSend gatheredSend, byte[][] list) throws IOException {
        long total = 0;
        for (byte[] array : list) {
            total += array.length;
        }
        if (total == 0) {
            descriptor.fd();  // on a closed socket even an empty write throws
            checkOutputOpen();
            return;
        }
        long bytes = total;
        lock(writeLock);
        try {
            checkOutputOpen();
            descriptor.readyToPark();  // before the chunks are sent: on a non-blocking socket each goes alone
            sendCoalesced(send, gatheredSend, list, bytes);
        } finally {
            writeLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /** Sends one byte with this process's credentials, between writes. */
    void sendCredentials(CredentialsSend sendCredentials, byte data) throws IOException {
        lock(writeLock);
        try {
            checkOutputOpen();
            descriptor.readyToPark();
            if (descriptor.isNonBlocking()) {
                // The library's send of it says nothing when it would have had to wait: wait first.
                descriptor.awaitReady(Libc.POLLOUT, Descriptor.NO_DEADLINE);
            }
            descriptor.call(fd -> {
                sendCredentials.on(fd, data);
                return 0;
            });
        } finally {
            writeLock.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Copies the arrays into a few chunks and sends those, gathered. The
     * library writes its copy of every array back when it gives the array
     * back, so a caller's array must never reach it; and it obtains and gives
     * back every array on its own, which for arrays of a few hundred bytes
     * costs far more than the copy. The full chunks are scratch arrays; the
     * last one of a send is made exactly as long as the bytes left, since the
     * library sends whole arrays. On a non-blocking socket each chunk goes on
     * its own: the library's gathered send, after taking part of a batch,
     * tries the rest at once and then reports only that it would have had to
     * wait, not how much went out; a single send says exactly.
     */
    private void sendCoalesced(Send send, GatheredSend gatheredSend, byte[][] buffers, long total) throws IOException {
        byte[][] chunks = new byte[CHUNKS_PER_SEND + 1][];
        int element = 0;
        int from = 0;
        long left = total;
        try {
            while (left > 0) {
                int count = 0;
                while (count < CHUNKS_PER_SEND && left > 0) {
                    int size = (int) Math.min(CHUNK, left);
                    byte[] chunk = chunks[count];
                    if (chunk == null || chunk.length != size) {
                        chunk = size == CHUNK ? ScratchArrays.take(CHUNK) : new byte[size];
                        chunks[count] = chunk;
                    }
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
                    count++;
                    left -= size;
                }
                if (descriptor.isNonBlocking()) {
                    for (int i = 0; i < count; i++) {
                        sendAll(send, chunks[i], 0, chunks[i].length);
                    }
                    continue;
                }
                byte[] ending = chunks[count];
                chunks[count] = null;  // the list ends here
                descriptor.waiting(fd -> gatheredSend.on(fd, chunks));
                chunks[count] = ending;
            }
        } finally {
            for (byte[] chunk : chunks) {
                if (chunk != null && chunk.length == CHUNK) {
                    ScratchArrays.give(chunk);
                }
            }
        }
    }

    /** Sends again after a short count until every byte is out. The caller holds the write lock. */
    private void sendAll(Send send, byte[] buffer, int offset, int length) throws IOException {
        for (int done = 0; done < length; ) {
            int from = offset + done;
            int left = length - done;
            done += descriptor.waiting(fd -> send.on(fd, buffer, from, left));
        }
    }

    /**
     * Receives into the region: the count, at least 1, or -1 at end of
     * stream. Waits for bytes until {@code deadline} ({@link
     * System#nanoTime()}, or {@link Descriptor#NO_DEADLINE}), then throws
     * {@link SocketTimeoutException}. Bytes already queued are taken even when
     * the deadline has passed before the first look: a thread that runs late
     * must not report a timeout with data waiting. A read that a close from
     * another thread ended throws {@code SocketException("Socket closed")}.
     * The caller holds the read lock.
     *
     * <p>On a platform thread without a deadline, on a blocking socket, the
     * kernel waits in the receive itself; with a deadline the native call
     * waits for bytes, then receives without blocking. A virtual thread, or
     * a platform thread on a socket that a virtual thread made non-blocking,
     * looks without waiting and then waits for the socket to be readable.
     */
    int receive(Receive receive, byte[] buffer, int offset, int length, int flags, long deadline)
            throws IOException {
        descriptor.readyToPark();
        while (true) {
            int n;
            if (descriptor.isNonBlocking()) {
                n = descriptor.call(fd -> receive.on(fd, buffer, offset, length, flags | Descriptor.MSG_DONTWAIT, 0));
            } else if (deadline == Descriptor.NO_DEADLINE) {
                n = descriptor.call(fd -> receive.on(fd, buffer, offset, length, flags, 0));
            } else {
                int waitMicros = waitMicros(deadline);
                n = descriptor.call(fd -> receive.on(fd, buffer, offset, length, flags | Descriptor.MSG_DONTWAIT, waitMicros));
            }
            if (n > 0) {
                return n;
            }
            if (n == 0) {
                descriptor.fd();  // the shutdown of a close also reads as end of stream: say it was the close
                return -1;
            }
            if (passed(deadline)) {
                throw new SocketTimeoutException("Read timed out");
            }
            if (descriptor.isNonBlocking()) {
                descriptor.awaitReady(Libc.POLLIN, deadline);
            }
            // nothing came within this wait, or a signal cut it short: look at the clock again
        }
    }

    /** {@code current}, or a larger array in its place when it cannot hold {@code length} bytes. */
    private static byte[] small(byte[] current, int length) {
        if (current != null && current.length >= length) {
            return current;
        }
        return new byte[Math.min(SMALL, Math.max(SMALLEST, Integer.highestOneBit(length - 1) << 1))];
    }

    private void lock(ReentrantLock lock) throws IOException {
        VirtualThreads.lock(lock, descriptor);
    }

    private long deadline() {
        return deadlineIn(soTimeout);
    }

    /** The deadline {@code millis} from now, or {@link Descriptor#NO_DEADLINE} for 0. */
    static long deadlineIn(long millis) {
        if (millis == 0) {
            return Descriptor.NO_DEADLINE;
        }
        long deadline = System.nanoTime() + millis * 1_000_000L;
        return deadline == Descriptor.NO_DEADLINE ? 1 : deadline;
    }

    static boolean passed(long deadline) {
        return deadline != Descriptor.NO_DEADLINE && System.nanoTime() - deadline >= 0;
    }

    /** The wait left until the deadline, in microseconds, rounded up: 0 only once it has passed. */
    private static int waitMicros(long deadline) {
        long left = Math.max(0, (deadline - System.nanoTime() + 999) / 1000);
        return (int) Math.min(left, LONGEST_WAIT_MICROS);
    }
}
