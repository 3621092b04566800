package orvant.unix;

/**
 * The error numbers that a {@link UnixIOException} carries most often, as
 * Linux defines them (the same on x86-64 and AArch64), for comparing with
 * {@link UnixIOException#errno()}.
 */
public final class Errno {
    /** No such file or directory: a connect to a path where no socket file is. */
    public static final int ENOENT = 2;
    /** Interrupted system call: a signal came first. */
    public static final int EINTR = 4;
    /** Bad file descriptor. */
    public static final int EBADF = 9;
    /** Resource temporarily unavailable: the call would have had to wait. */
    public static final int EAGAIN = 11;
    /** Permission denied. */
    public static final int EACCES = 13;
    /** File exists. */
    public static final int EEXIST = 17;
    /** Invalid argument. */
    public static final int EINVAL = 22;
    /** Too many open files: the process has no descriptor left. */
    public static final int EMFILE = 24;
    /** Broken pipe: a write to a peer that has gone. */
    public static final int EPIPE = 32;
    /** Socket operation on non-socket. */
    public static final int ENOTSOCK = 88;
    /** Address already in use: a bind to a name that is taken. */
    public static final int EADDRINUSE = 98;
    /** Connection reset by peer. */
    public static final int ECONNRESET = 104;
    /** Connection refused: nothing listens on the name. */
    public static final int ECONNREFUSED = 111;

    private Errno() {
    }
}
