package orvant.unix;

import java.io.IOException;

/**
 * A system call on a Unix-domain socket failed: the kernel's error number and
 * the system's own text for it ({@code strerror}), nothing added.
 */
public class UnixIOException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The error number, as errno gave it. */
    private final int errno;

    /**
     * Creates an exception for an error number and its text.
     *
     * @param errno the error number (for example 111 for ECONNREFUSED)
     * @param message the system's text for it
     */
    public UnixIOException(int errno, String message) {
        super(message);
        this.errno = errno;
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
