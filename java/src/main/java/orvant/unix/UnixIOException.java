package orvant.unix;

import java.io.IOException;

/**
 * A system call on a Unix-domain socket failed: the kernel's error number and
 * the system's own text for it ({@code strerror}). A failed connect or bind
 * names its address first: {@code "connect to /run/app.sock: No such file or
 * directory"}.
 */
public class UnixIOException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The error number, as errno gave it. */
    private final int errno;
    /** The system's own text for it, without what was done. */
    private final String reason;

    /**
     * Creates an exception for an error number and its text.
     *
     * @param errno the error number (for example 111 for ECONNREFUSED)
     * @param message the system's text for it
     */
    public UnixIOException(int errno, String message) {
        this(errno, message, message);
    }

    private UnixIOException(int errno, String message, String reason) {
        super(message);
        this.errno = errno;
        this.reason = reason;
    }

    /** The same failure, its message prefixed with what was done ({@code "connect to /run/app.sock"}). */
    UnixIOException about(String action) {
        // concat, not +: see UnixSocketAddress.toString.
        UnixIOException named = new UnixIOException(errno, action.concat(": ").concat(getMessage()), reason);
        named.setStackTrace(getStackTrace());
        return named;
    }

    /**
     * Returns the system's own text for the error number ({@code strerror}),
     * without what was done: for a failed connect, the message less its
     * {@code "connect to ADDRESS: "}.
     *
     * @return the system's text, such as "Connection refused"
     */
    public String reason() {
        return reason;
    }

    /**
     * Returns the error number that the failed system call set.
     *
     * @return the errno value
     */
    public int errno() {
        return errno;
    }
}
