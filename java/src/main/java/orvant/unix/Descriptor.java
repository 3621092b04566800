package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Cleaner;
import java.net.SocketException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;

/**
 * A socket object's descriptor number, its one state (open or closed), and
 * the one path by which every call on it reaches the kernel. The path keeps
 * four rules for every call:
 * <ul>
 * <li>the open check: once closed, the number is never handed out again;
 * <li>a call that a signal interrupted (EINTR) is made again, unless the
 *     socket was closed meanwhile;
 * <li>a result of -1 with no exception is the kernel's EAGAIN: the call would
 *     have had to wait. A call that must not wait reports it to its caller; a
 *     call that may wait waits for the socket to be ready and is made again on
 *     a non-blocking socket, and fails with EAGAIN otherwise;
 * <li>a failure after a close from another thread says {@code "Socket closed"}:
 *     the kernel's errno (EBADF, EPIPE...) is then an artifact of the close.
 * </ul>
 *
 * <p>The close is deferred, as the JDK's own sockets do it: {@link #close()}
 * marks the socket closed and shuts it down ({@link Libc#shutdown}, which
 * leaves the number open), which wakes every call that waits on it, and the
 * last call to leave closes the number through the library. Every call counts
 * itself in before it takes the number and out when it is done, so no call
 * ever acts on a number that was given to another file. A virtual thread
 * waits for readiness in a {@link Poller}, on a socket made non-blocking the
 * first time it needs that; a platform thread on such a socket waits in
 * poll(2).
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
    /** A deadline that never comes ({@link System#nanoTime()} is never asked for it). */
    static final long NO_DEADLINE = 0;

    /** How long a close waits for the calls it woke to leave before it leaves the number to the last of them. */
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
    /** Calls under way, which the number must outlast. */
    private final AtomicInteger calls = new AtomicInteger();
    /** Of those, the waits of virtual threads parked in a poller, which a close does not wait for. */
    private final AtomicInteger parked = new AtomicInteger();
    private final Closer closer;
    private final boolean shared;
    private final Cleaner.Cleanable dropped;
    /** Made non-blocking, for calls that wait in a poller instead of the kernel. */
    private volatile boolean nonBlocking;
    /** Whether this number is known to the read and the write poller (epoll), each guarded by that direction's lock. */
    final Poller.Registrations registrations = new Poller.Registrations();

    /**
     * The number {@code fd} of {@code holder}, the object that every use of
     * it goes through; closed by {@code closer} at {@link #close()}, or once
     * {@code holder} has been collected.
     */
    Descriptor(Object holder, int fd, Closer closer) {
        this(holder, fd, closer, false);
    }

    /**
     * The same; {@code shared}: another process keeps using the socket
     * (systemd's listening socket, passed to this service), so a close must
     * not shut it down. Every wait on it is then made in a poller, whose
     * waiters the close wakes itself, on a socket made non-blocking at once.
     */
    Descriptor(Object holder, int fd, Closer closer, boolean shared) {
        this.fd = fd;
        this.closer = closer;
        this.shared = shared;
        this.dropped = CLEANER.register(holder, this::closeDropped);
    }

    /** The number, for a check that the socket is open; SocketException once closed. */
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
     * Closes the socket, once whoever asks and however often: shuts it down,
     * which wakes every call that waits on it, and closes the number now or
     * leaves that to the last call to leave. The calls woken in the kernel
     * leave within microseconds, and the close waits for them, so that it
     * has closed the number when it returns; a virtual thread parked in a
     * poller leaves once the scheduler runs it, and closes the number itself
     * if it is the last, so that closing many idle virtual readers does not
     * wait for each one's turn.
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
        if (calls.get() == 1) {
            // No call is under way, and none can begin now: the library's close shuts the socket
            // down and closes it, and there is nothing to wake.
            try {
                release();
            } finally {
                calls.decrementAndGet();
            }
            return;
        }
        try {
            if (shared) {
                Poller.wake(fd);
            } else {
                Libc.shutdown(fd, Libc.SHUT_RDWR);
            }
        } finally {
            // The calls just woken leave within microseconds: a close that returns has
            // closed the number. One that does not leave in time closes it itself.
            awaitOtherCalls(System.nanoTime() + CLOSE_WAIT_NANOS);
            if (calls.decrementAndGet() == 0) {
                release();
            }
        }
    }

    /** Waits until no call but the close and the parked waits is under way, or the deadline ({@link System#nanoTime()}) passes. */
    private void awaitOtherCalls(long deadline) {
        for (int spins = 1; calls.get() - parked.get() > 1; spins++) {
            if (spins % 64 != 0) {
                Thread.onSpinWait();
            } else if (spins < 4096) {
                Thread.yield();  // the thread of that call may be off its CPU
            } else if (System.nanoTime() - deadline < 0) {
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
        if (calls.decrementAndGet() == 0 && closed.get()) {
            try {
                release();  // the last call out of a closed socket
            } catch (IOException e) {
                // the close that deferred this has returned: nobody is left to tell
            }
        }
    }

    /**
     * One call on the number: its result, -1 (with no exception) meaning the
     * kernel would have had to wait. A call that waits in the kernel is woken
     * by a close, and the number outlasts it.
     */
    int call(Call call) throws IOException {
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

    /** A query that never waits and never throws (SO_PEERCRED): its result as it is, -1 its failure. */
    int query(Query query) throws SocketException {
        int number = enter();
        try {
            return query.on(number);
        } finally {
            leave();
        }
    }

    /** A call that may wait in the kernel for room to send: its result, which is never -1. */
    int waiting(Call call) throws IOException {
        return waiting(call, Libc.POLLOUT);
    }

    /**
     * A call that may have to wait until the socket is ready for {@code
     * events} ({@link Libc#POLLIN} or {@link Libc#POLLOUT}): its result, which
     * is never -1. A virtual thread makes it on a non-blocking socket and
     * parks in a poller while it would have to wait; a platform thread waits
     * in the kernel.
     */
    int waiting(Call waiting, int events) throws IOException {
        readyToPark();
        while (true) {
            int result = call(waiting);
            if (result != -1) {
                return result;
            }
            if (!nonBlocking) {
                throw wouldWait();
            }
            awaitReady(events, NO_DEADLINE);
        }
    }

    /**
     * Waits until the socket is ready for {@code events} ({@link
     * Libc#POLLIN}, {@link Libc#POLLOUT}; a close shuts it down, which makes
     * it ready too) or the deadline passes. A virtual thread parks in a
     * {@link Poller}; a platform thread waits in poll(2). The wait counts as
     * a call. An interrupt of a virtual thread closes the socket and throws.
     */
    void awaitReady(int events, long deadline) throws IOException {
        boolean virtual = VirtualThreads.isCurrent();
        int number = enter();
        try {
            if (virtual || shared) {
                // A platform thread's wait ignores an interrupt, as a wait in the kernel does.
                boolean interrupted = !virtual && Thread.interrupted();
                parked.incrementAndGet();
                try {
                    Poller.of(number, events).await(registrations, number, deadline, closed);
                } finally {
                    parked.decrementAndGet();
                    if (interrupted) {
                        Thread.currentThread().interrupt();
                    }
                }
            } else {
                long left = deadline == NO_DEADLINE ? -1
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

    /** On a virtual thread, makes the socket non-blocking, once: its calls then wait in a poller, not in the kernel. */
    void readyToPark() throws IOException {
        if (!nonBlocking && (shared || VirtualThreads.isCurrent())) {
            makeNonBlocking();
        }
    }

    /** Makes the socket non-blocking, once: every call that must wait then waits in a poller or in poll(2). */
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

    /** Shuts one half of the socket down ({@link Libc#SHUT_RD}, {@link Libc#SHUT_WR}); the number stays open. */
    void shutdown(int how) throws IOException {
        call(number -> Libc.shutdown(number, how));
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
