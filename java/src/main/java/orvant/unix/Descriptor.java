package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.net.SocketException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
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
 *     have had to wait. A call that must not wait reports it to its caller; a
 *     call that may wait waits for the socket to be ready and is made again on
 *     a non-blocking socket, and fails with EAGAIN otherwise;
 * <li>a failure after a close from another thread says {@code "Socket closed"}:
 *     the kernel's errno (EBADF, EINVAL...) is then an artifact of the close.
 * </ul>
 *
 * <p>Where the foreign function API is at hand (JDK 24 and later, {@link
 * Libc}), the close is deferred, as the JDK's own sockets do it: {@link
 * #close()} marks the socket closed and shuts it down, which wakes every call
 * that waits on it, and the last call to leave closes the number. No call
 * then ever acts on a number that was given to another file. A virtual
 * thread waits for readiness in a {@link Poller}, and its writes and accepts
 * run in place on a socket made non-blocking the first time it needs that.
 * Elsewhere (JDK 17 to 23) the library's close is the only way to shut a
 * socket down, so a close lets only the calls that do not wait in the kernel
 * end first, and a virtual thread's calls that may wait are made by a
 * platform thread ({@link BlockingCalls}).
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

    /** Whether a close lets every call on the number end before it releases the number (a deferred close). */
    static final boolean CLOSE_AWAITS_EVERY_CALL = Libc.available();

    /** How long a deferred close waits for the calls it woke to leave before it leaves the number to the last of them. */
    private static final long CLOSE_WAIT_NANOS = 100_000_000;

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
    /** Set once the number itself is closed. */
    private final AtomicBoolean released = new AtomicBoolean();
    /**
     * Calls under way that the number must outlast: with a deferred close
     * every call, else those that do not wait in the kernel.
     */
    private final AtomicInteger calls = new AtomicInteger();
    private final Closer closer;
    private final Cleaner.Cleanable dropped;
    /** Made non-blocking (deferred-close mode only), for calls that wait in a poller instead of the kernel. */
    private volatile boolean nonBlocking;
    /** Whether this number is known to the read and the write poller (epoll), each guarded by that direction's lock. */
    final Poller.Registrations registrations = new Poller.Registrations();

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

    boolean isNonBlocking() {
        return nonBlocking;
    }

    /**
     * Closes the socket, once whoever asks and however often. With a
     * deferred close it shuts the socket down, which wakes every call that
     * waits on it, and the number is closed now or by the last call to
     * leave. Otherwise the calls that do not wait in the kernel and are under
     * way get to finish first (they take microseconds), so that none of them
     * acts on the number after the kernel may have given it to another file;
     * the library's close then wakes the calls that wait in the kernel.
     */
    @Override
    public void close() throws IOException {
        // The close counts as a call itself: a call that finds the socket closed before
        // the shutdown below is made must not release the number under it.
        calls.incrementAndGet();
        if (!closed.compareAndSet(false, true)) {
            leave();
            return;
        }
        if (CLOSE_AWAITS_EVERY_CALL) {
            try {
                Libc.shutdown(fd, Libc.SHUT_RDWR);
            } finally {
                // The calls just woken leave within microseconds: a close that returns has
                // closed the number. One that does not leave in time closes it itself.
                awaitOtherCalls(System.nanoTime() + CLOSE_WAIT_NANOS);
                if (calls.decrementAndGet() == 0) {
                    release();
                }
            }
            return;
        }
        try {
            awaitOtherCalls(Long.MAX_VALUE);
            release();
        } finally {
            calls.decrementAndGet();
        }
    }

    /** Waits until no call but the close is under way, or the deadline ({@link System#nanoTime()}; Long.MAX_VALUE: none) passes. */
    private void awaitOtherCalls(long deadline) {
        for (int spins = 1; calls.get() > 1; spins++) {
            if (spins % 64 != 0) {
                Thread.onSpinWait();
            } else if (spins < 4096) {
                Thread.yield();  // the thread of that call may be off its CPU
            } else if (deadline == Long.MAX_VALUE || System.nanoTime() - deadline < 0) {
                LockSupport.parkNanos(50_000);
            } else {
                return;
            }
        }
    }

    private void release() throws IOException {
        if (released.compareAndSet(false, true)) {
            try {
                closer.close(fd);
            } finally {
                dropped.clean();  // the cleaner has nothing left to do
            }
        }
    }

    /** The cleaner's action: the holder was dropped without a close, so no call is under way. */
    private void closeDropped() {
        closed.set(true);
        try {
            release();
        } catch (IOException | RuntimeException e) {
            // nobody is left to tell
        }
    }

    /** Counts a call in: the number, or SocketException once closed. */
    private int enter() throws SocketException {
        calls.incrementAndGet();
        // After the count: a close either sees this call under way, or is seen here.
        if (closed.get()) {
            leave();
            throw new SocketException(CLOSED);
        }
        return fd;
    }

    private void leave() {
        if (calls.decrementAndGet() == 0 && CLOSE_AWAITS_EVERY_CALL && closed.get()) {
            try {
                release();  // the last call out of a closed socket
            } catch (IOException e) {
                // the close that deferred this has returned: nobody is left to tell
            }
        }
    }

    /**
     * A call that does not wait in the kernel (a receive or a peek that
     * must not wait, a query): its result, -1 (with no exception) meaning the
     * kernel would have had to wait. A close lets it end first.
     */
    int now(Call call) throws IOException {
        while (true) {
            int number = enter();
            try {
                return call.on(number);
            } catch (UnixIOException e) {
                if (e.errno() != Errno.EINTR || closed.get()) {
                    throw failure(e);
                }
                // a signal came first: nothing happened, so make the call again
            } finally {
                leave();
            }
        }
    }

    /**
     * A call that may wait in the kernel (a send, an accept, a receive that
     * first waits for bytes): its result, -1 (with no exception) meaning the
     * kernel would have had to wait. A close wakes it; with a deferred close
     * the number outlasts it.
     */
    int mayWait(Call call) throws IOException {
        if (CLOSE_AWAITS_EVERY_CALL) {
            return now(call);
        }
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
        int number = enter();
        try {
            return query.on(number);
        } finally {
            leave();
        }
    }

    /** A call that may wait in the kernel (a send): its result, which is never -1. */
    int waiting(Call call) throws IOException {
        return waiting(call, Libc.POLLOUT, null);
    }

    /**
     * A call that may wait in the kernel until the socket is ready for
     * {@code events} ({@link Libc#POLLIN} or {@link Libc#POLLOUT}); one that
     * makes a descriptor (accept) gives it to {@code discard} when an
     * interrupt of a virtual thread has closed this socket meanwhile.
     */
    int waiting(Call call, int events, IntConsumer discard) throws IOException {
        if (VirtualThreads.isCurrent()) {
            if (CLOSE_AWAITS_EVERY_CALL) {
                makeNonBlocking();
                return completed(call, events);
            }
            return BlockingCalls.run(() -> completed(call, events), this, discard == null ? null : discard::accept,
                    BlockingCalls.NO_DEADLINE, true);
        }
        return completed(call, events);
    }

    /**
     * Work made of calls that may wait, such as a whole write of many sends:
     * on a virtual thread without a poller, all of it on one platform thread.
     * The work must not share anything with its caller that the caller
     * changes once it has returned: an interrupt lets the caller go before
     * the work has ended.
     */
    <T> T waitingWork(BlockingCalls.Blocking<T> work) throws IOException {
        if (VirtualThreads.isCurrent()) {
            if (CLOSE_AWAITS_EVERY_CALL) {
                makeNonBlocking();
                return work.call();
            }
            return BlockingCalls.run(work, this, null, BlockingCalls.NO_DEADLINE, true);
        }
        return work.call();
    }

    private int completed(Call call, int events) throws IOException {
        while (true) {
            int result = mayWait(call);
            if (result != -1) {
                return result;
            }
            if (!nonBlocking) {
                throw wouldWait();
            }
            awaitReady(events, BlockingCalls.NO_DEADLINE);
        }
    }

    /**
     * Waits until the socket is ready for {@code events} ({@link
     * Libc#POLLIN}, {@link Libc#POLLOUT}; a close shuts it down, which makes
     * it ready too) or the deadline passes. A virtual thread parks in a
     * {@link Poller}; a platform thread waits in poll(2). Only with a
     * deferred close, which the wait counts as a call.
     */
    void awaitReady(int events, long deadline) throws IOException {
        boolean virtual = VirtualThreads.isCurrent();
        int number = enter();
        try {
            if (virtual) {
                Poller.await(registrations, number, events, deadline);
            } else {
                long left = deadline == BlockingCalls.NO_DEADLINE ? -1
                        : Math.max(0, (deadline - System.nanoTime() + 999_999) / 1_000_000);
                Libc.poll(number, events, (int) Math.min(left, Integer.MAX_VALUE));
            }
        } finally {
            leave();
        }
        // Out of the call first: the close waits for the calls under way, this one too.
        if (virtual && Thread.currentThread().isInterrupted()) {
            throw VirtualThreads.closeByInterrupt(this, null);
        }
    }

    /** Makes the socket non-blocking, once: a virtual thread's send or accept then waits in a poller, not in the kernel. */
    void makeNonBlocking() throws IOException {
        if (!nonBlocking) {
            int number = enter();
            try {
                Libc.setNonBlocking(number);
                nonBlocking = true;
            } finally {
                leave();
            }
        }
    }

    /** Shuts one half of the socket down ({@link Libc#SHUT_RD}, {@link Libc#SHUT_WR}); with a deferred close only. */
    void shutdown(int how) throws IOException {
        int number = enter();
        try {
            Libc.shutdown(number, how);
        } finally {
            leave();
        }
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
