package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.net.SocketException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.IntConsumer;

/**
 * A socket object's descriptor number, its one state (open or closed), and
 * the one path by which every call on it reaches the kernel. The path keeps
 * four rules for every call:
 * <ul>
 * <li>the open check: once closed, the number is never handed out again,
 *     because the kernel may already have given it to another file;
 * <li>a call that a signal interrupted (EINTR) is made again, unless the
 *     socket was closed meanwhile;
 * <li>a result of -1 with no exception is the kernel's EAGAIN: the call would
 *     have had to wait. A call that must not wait reports it to its caller;
 *     any other call fails with EAGAIN, since it asked the kernel to wait;
 * <li>a failure after a close from another thread says {@code "Socket closed"}:
 *     the kernel's errno (EBADF, EINVAL...) is then an artifact of the close.
 * </ul>
 * On a virtual thread, a call that may wait is made by a platform thread
 * while the virtual thread parks ({@link BlockingCalls}); on a platform
 * thread every call is made in place.
 *
 * <p>A socket object that is dropped without a close gives its number back
 * once it has been collected: the object that every use of the number goes
 * through registers with a {@link Cleaner}, whose action holds this state and
 * not that object. The number is closed once, by whichever comes first.
 */
final class Descriptor implements Closeable {
    static final String CLOSED = "Socket closed";
    static final int MSG_PEEK = 0x2;
    static final int MSG_DONTWAIT = 0x40;

    /**
     * Whether a close lets every call on the number end before it releases
     * the number; else only the calls that do not wait in the kernel.
     */
    static final boolean CLOSE_AWAITS_EVERY_CALL = false;

    private static final Cleaner CLEANER = Cleaner.create();

    /** One native call on the number. */
    @FunctionalInterface
    interface Call {
        int on(int fd) throws UnixIOException;
    }

    /** A native query that reports failure by its result alone, never by an exception. */
    @FunctionalInterface
    interface Query {
        int on(int fd);
    }

    /** A native call that makes a socket: no number to check yet. */
    @FunctionalInterface
    interface Opening {
        int open() throws UnixIOException;
    }

    /** What closing the number takes: the class's native close, and for a server its file's removal first. */
    @FunctionalInterface
    interface Closer {
        void close(int fd) throws IOException;
    }

    private final int fd;
    private final AtomicBoolean closed = new AtomicBoolean();
    /** Calls that do not wait in the kernel and are under way now; a close lets them finish first. */
    private final AtomicInteger quickCalls = new AtomicInteger();
    private final Closer closer;
    private final Cleaner.Cleanable dropped;

    /**
     * The number {@code fd} of {@code holder}, the object that every use of
     * it goes through; closed by {@code closer} at {@link #close()}, or once
     * {@code holder} has been collected.
     */
    Descriptor(Object holder, int fd, Closer closer) {
        this.fd = fd;
        this.closer = closer;
        this.dropped = CLEANER.register(holder, this::closeDropped);
    }

    /** The number, for a call about to be made; SocketException once closed. */
    int fd() throws SocketException {
        if (closed.get()) {
            throw new SocketException(CLOSED);
        }
        return fd;
    }

    boolean isClosed() {
        return closed.get();
    }

    /**
     * Closes the number, once whoever asks and however often. The calls that
     * do not wait in the kernel and are under way get to finish first (they
     * take microseconds), so none of them acts on the number after the
     * kernel may have given it to another file; the close wakes the calls
     * that wait in the kernel, which then find the socket closed.
     */
    @Override
    public void close() throws IOException {
        if (closed.compareAndSet(false, true)) {
            try {
                awaitQuickCalls();
                closer.close(fd);
            } finally {
                dropped.clean();  // the cleaner has nothing left to do
            }
        }
    }

    private void awaitQuickCalls() {
        for (int spins = 1; quickCalls.get() > 0; spins++) {
            if (spins % 64 == 0) {
                Thread.yield();  // the thread of that call may be off its CPU
            } else {
                Thread.onSpinWait();
            }
        }
    }

    /** The cleaner's action: the holder was dropped without a close. */
    private void closeDropped() {
        if (closed.compareAndSet(false, true)) {
            try {
                awaitQuickCalls();
                closer.close(fd);
            } catch (IOException | RuntimeException e) {
                // nobody is left to tell
            }
        }
    }

    /**
     * A call that does not wait in the kernel (a receive or a peek that
     * must not wait, a query): its result, -1 (with no exception) meaning the
     * kernel would have had to wait. A close waits for it to end, so it
     * never acts on a number given to another file.
     */
    int now(Call call) throws IOException {
        while (true) {
            quickCalls.incrementAndGet();
            try {
                // After the count: a close either sees this call under way, or is seen here.
                int number = fd();
                return call.on(number);
            } catch (UnixIOException e) {
                if (e.errno() != Errno.EINTR || closed.get()) {
                    throw failure(e);
                }
                // a signal came first: nothing happened, so make the call again
            } finally {
                quickCalls.decrementAndGet();
            }
        }
    }

    /**
     * A call that may wait in the kernel (a send, an accept, a receive that
     * first waits for bytes): its result, -1 (with no exception) meaning the
     * kernel would have had to wait on. A close does not wait for it; it
     * wakes it.
     */
    int mayWait(Call call) throws IOException {
        while (true) {
            int number = fd();
            try {
                return call.on(number);
            } catch (UnixIOException e) {
                if (e.errno() != Errno.EINTR || closed.get()) {
                    throw failure(e);
                }
            }
        }
    }

    /** A query that never waits and never throws (SO_PEERCRED): its result as it is, -1 its failure. */
    int query(Query query) throws SocketException {
        quickCalls.incrementAndGet();
        try {
            return query.on(fd());
        } finally {
            quickCalls.decrementAndGet();
        }
    }

    /** A call that may wait in the kernel (a send): its result, which is never -1. */
    int waiting(Call call) throws IOException {
        return waiting(call, null);
    }

    /**
     * A call that may wait in the kernel and makes a descriptor (accept):
     * what it made goes to {@code discard} when an interrupt of a virtual
     * thread has closed this socket meanwhile.
     */
    int waiting(Call call, IntConsumer discard) throws IOException {
        if (VirtualThreads.isCurrent()) {
            return BlockingCalls.run(() -> completed(call), this, discard == null ? null : discard::accept,
                    BlockingCalls.NO_DEADLINE, true);
        }
        return completed(call);
    }

    /**
     * Work made of calls that may wait, such as a whole write of many sends:
     * on a virtual thread, all of it on one platform thread. The work must
     * not share anything with its caller that the caller changes once it has
     * returned: an interrupt lets the caller go before the work has ended.
     */
    <T> T waitingWork(BlockingCalls.Blocking<T> work) throws IOException {
        return VirtualThreads.isCurrent() ? BlockingCalls.run(work, this, null, BlockingCalls.NO_DEADLINE, true) : work.call();
    }

    private int completed(Call call) throws IOException {
        int result = mayWait(call);
        if (result == -1) {
            throw wouldWait();
        }
        return result;
    }

    /** A call that makes a socket, made in place: the new number. */
    static int open(Opening call) throws IOException {
        while (true) {
            try {
                int number = call.open();
                if (number == -1) {
                    throw wouldWait();
                }
                return number;
            } catch (UnixIOException e) {
                if (e.errno() != Errno.EINTR) {
                    throw e;
                }
            }
        }
    }

    /**
     * What a failed call reports: after a close from another thread the
     * kernel's errno is an artifact of the close, so the caller sees "Socket
     * closed" instead.
     */
    IOException failure(UnixIOException error) {
        if (closed.get()) {
            SocketException e = new SocketException(CLOSED);
            e.initCause(error);
            return e;
        }
        return error;
    }

    private static UnixIOException wouldWait() {
        return new UnixIOException(Errno.EAGAIN, "Resource temporarily unavailable");
    }
}
