package orvant.unix;

import java.net.SocketException;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The one place where a socket object keeps its descriptor number, with the
 * one question every call site asks: still open? Once closed, the number is
 * never handed out again, because the kernel may already have given it to
 * another file.
 */
final class Descriptor {
    static final String CLOSED = "Socket closed";

    private final int fd;
    private final AtomicBoolean closed = new AtomicBoolean();

    Descriptor(int fd) {
        this.fd = fd;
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
     * What a failed call reports: after a close from another thread the
     * kernel's errno (EBADF, EINVAL...) is an artifact of the close, so the
     * caller sees "Socket closed" instead.
     */
    java.io.IOException failure(UnixIOException error) {
        if (closed.get()) {
            SocketException e = new SocketException(CLOSED);
            e.initCause(error);
            return e;
        }
        return error;
    }
}
