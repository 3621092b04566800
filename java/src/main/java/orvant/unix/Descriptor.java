package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.IntConsumer;

/**
 * A socket object's descriptor number, and the one path by which every call
 * on it reaches the kernel. The path owns four rules that every call keeps:
 * <ul>
 * <li>the open check: once closed, the number is never handed out again,
 *     because the kernel may already have given it to another file;
 * <li>a call that a signal interrupted (EINTR) is made again, unless the
 *     socket was closed meanwhile;
 * <li>a result of -1 with no exception is the kernel's EAGAIN: the call would
 *     have had to wait. A call that must not wait reports it to its caller; a
 *     receive then waits for bytes and tries again; any other call fails with
 *     EAGAIN, since it asked the kernel to wait;
 * <li>a failure after a close from another thread says {@code "Socket closed"}:
 *     the kernel's errno (EBADF, EINVAL...) is then an artifact of the close.
 * </ul>
 * On a virtual thread, a call that may wait is made by a platform thread
 * while the virtual thread parks ({@link VirtualThreads}); on a platform
 * thread every call is made in place.
 */
final class Descriptor {
    static final String CLOSED = "Socket closed";
    static final int EINTR = 4;
    static final int EAGAIN = 11;
    static final int MSG_PEEK = 0x2;
    static final int MSG_DONTWAIT = 0x40;
    /** A receive's deadline that never comes. */
    static final long NO_DEADLINE = 0;
    /** The longest wait one native receive can be asked for, in microseconds; a longer one is made in steps. */
    private static final int LONGEST_WAIT_MICROS = Integer.MAX_VALUE;
    /** How long a virtual thread keeps looking for bytes, between turns of other virtual threads, before a platform thread waits for it. */
    private static final long LOOK_AGAIN_NANOS = 50_000;

    /** One native call on the number. */
    @FunctionalInterface
    interface Call {
        int on(int fd) throws UnixIOException;
    }

    /** The native receive: {@code USInputStream.native_recv}. */
    @FunctionalInterface
    interface Receive {
        int on(int fd, byte[] buffer, int offset, int length, int flags, int waitMicros) throws UnixIOException;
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

    private final int fd;
    private final AtomicBoolean closed = new AtomicBoolean();
    /** What an interrupt of a virtual thread closes: the socket object that holds this number. */
    private final Closeable owner;

    Descriptor(int fd, Closeable owner) {
        this.fd = fd;
        this.owner = owner;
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

    /** True for exactly one caller, who then closes the number. */
    boolean markClosed() {
        return closed.compareAndSet(false, true);
    }

    /** The number to close, for the one caller that {@link #markClosed} chose. */
    int numberToClose() {
        return fd;
    }

    /**
     * A call that does not wait in the kernel: its result, -1 (with no
     * exception) meaning the kernel would have had to wait.
     */
    int now(Call call) throws IOException {
        while (true) {
            int number = fd();
            try {
                return call.on(number);
            } catch (UnixIOException e) {
                if (e.errno() != EINTR || closed.get()) {
                    throw failure(e);
                }
                // a signal came first: nothing happened, so make the call again
            }
        }
    }

    /** A query that never waits and never throws (SO_PEERCRED): its result as it is, -1 its failure. */
    int query(Query query) throws SocketException {
        return query.on(fd());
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
            return VirtualThreads.runElsewhere(() -> completed(call), owner, discard == null ? null : discard::accept);
        }
        return completed(call);
    }

    /**
     * Work made of calls that may wait, such as a whole write of many sends:
     * on a virtual thread, all of it on one platform thread.
     */
    <T> T waitingWork(VirtualThreads.Blocking<T> work) throws IOException {
        return VirtualThreads.isCurrent() ? VirtualThreads.runElsewhere(work, owner, null) : work.call();
    }

    private int completed(Call call) throws IOException {
        int result = now(call);
        if (result == -1) {
            throw wouldWait();
        }
        return result;
    }

    /**
     * A call that makes a socket and may wait in the kernel (a connect): the
     * new number. On a virtual thread that is interrupted meanwhile, the call
     * is left to finish and {@code discard} closes what it makes.
     */
    static int opening(Opening call, IntConsumer discard) throws IOException {
        if (VirtualThreads.isCurrent()) {
            return VirtualThreads.runElsewhere(() -> opened(call), null, discard::accept);
        }
        return opened(call);
    }

    private static int opened(Opening call) throws IOException {
        while (true) {
            try {
                int number = call.open();
                if (number == -1) {
                    throw wouldWait();
                }
                return number;
            } catch (UnixIOException e) {
                if (e.errno() != EINTR) {
                    throw e;
                }
            }
        }
    }

    /**
     * Receives into the region: the count, at least 1, or 0 at end of stream.
     * Waits for bytes until {@code deadline} ({@link System#nanoTime()}, or
     * {@link #NO_DEADLINE}), then throws {@link SocketTimeoutException}. Bytes
     * already queued are taken even when the deadline has passed before the
     * first look: a thread that runs late must not report a timeout with
     * data waiting.
     */
    int receive(Receive receive, byte[] buffer, int offset, int length, int flags, long deadline) throws IOException {
        boolean virtual = VirtualThreads.isCurrent();
        if (!virtual && deadline == NO_DEADLINE) {
            // The kernel waits; the loop below only for a socket that another process made non-blocking.
            int n = now(number -> receive.on(number, buffer, offset, length, flags, 0));
            if (n != -1) {
                return n;
            }
        }
        long lookUntil = 0;
        while (true) {
            int waitMicros = waitMicros(deadline);
            // On a platform thread the native call waits, then receives without blocking: the pair
            // never exceeds the time left. A virtual thread looks without waiting, then has a
            // platform thread wait for it.
            int n = now(number -> receive.on(number, buffer, offset, length, flags | MSG_DONTWAIT, virtual ? 0 : waitMicros));
            if (n != -1) {
                return n;
            }
            if (waitMicros == 0) {
                throw new SocketTimeoutException("Read timed out");
            }
            if (virtual) {
                if (lookUntil == 0) {
                    lookUntil = VirtualThreads.SPIN ? System.nanoTime() + LOOK_AGAIN_NANOS : System.nanoTime();
                }
                if (System.nanoTime() < lookUntil && !Thread.currentThread().isInterrupted()) {
                    // An answer often comes within microseconds: let other virtual threads run, then look again.
                    Thread.yield();
                } else {
                    awaitReadable(receive, deadline);
                }
            }
            // nothing came within this wait, or a signal cut it short: look at the clock again
        }
    }

    /** Has a platform thread wait until the socket is readable (bytes, end of stream, an error) or the deadline passes. */
    private void awaitReadable(Receive receive, long deadline) throws IOException {
        VirtualThreads.awaitElsewhere(() -> {
            // A peek takes nothing: what it sees stays for the receive that follows.
            return now(number -> receive.on(number, new byte[1], 0, 1, MSG_PEEK | MSG_DONTWAIT, waitMicros(deadline)));
        }, owner);
    }

    /** The wait left until the deadline, in microseconds: 0 once it has passed, at most one native call's worth. */
    private static int waitMicros(long deadline) {
        if (deadline == NO_DEADLINE) {
            return LONGEST_WAIT_MICROS;
        }
        long left = Math.max(0, (deadline - System.nanoTime()) / 1000);
        return (int) Math.min(left, LONGEST_WAIT_MICROS);
    }

    /** The deadline {@code millis} from now, or {@link #NO_DEADLINE} for 0. */
    static long deadlineIn(int millis) {
        if (millis == 0) {
            return NO_DEADLINE;
        }
        long deadline = System.nanoTime() + millis * 1_000_000L;
        return deadline == NO_DEADLINE ? 1 : deadline;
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
        return new UnixIOException(EAGAIN, "Resource temporarily unavailable");
    }
}
