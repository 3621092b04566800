package orvant.unix;

/**
 * The C library's calls that libtarvel.so does not make: readiness waits
 * (poll, epoll), a half-close or shutdown that leaves the number open,
 * non-blocking mode, socket options, the listen backlog, and timers that cut
 * a blocking call short with a signal (the wake signal). They come
 * from the project's second native library, libtarvelsys.so, which {@link
 * NativeLibrary} loads with the first, by JNI, on every JDK. Each method is
 * one system call; a failure throws {@link UnixIOException} with errno and
 * the C library's own text for it, and a call that a signal interrupted
 * (EINTR) is made again inside (a wait only for what is left of it).
 */
final class Libc {
    static final int SHUT_RD = 0;
    static final int SHUT_WR = 1;
    static final int SHUT_RDWR = 2;

    static final int POLLIN = 1;
    static final int POLLOUT = 4;
    static final int POLLERR = 8;
    static final int POLLHUP = 16;

    static final int EPOLL_CTL_ADD = 1;
    static final int EPOLL_CTL_DEL = 2;
    static final int EPOLL_CTL_MOD = 3;
    static final int EPOLLIN = 1;
    static final int EPOLLOUT = 4;
    static final int EPOLLERR = 8;
    static final int EPOLLHUP = 16;
    static final int EPOLLRDHUP = 0x2000;
    static final int EPOLLONESHOT = 1 << 30;

    /** getsockopt(SOL_SOCKET, ...) options for {@link #socketOption}. */
    static final int SO_TYPE = 3;
    static final int SO_SNDBUF = 7;
    static final int SO_ACCEPTCONN = 30;
    static final int SO_DOMAIN = 39;
    static final int AF_UNIX = 1;
    static final int SOCK_STREAM = 1;

    /** The most events that one {@link EpollEvents#await} reports. */
    static final int MOST_EVENTS = 512;

    static {
        NativeLibrary.ensureLoaded();
    }

    private Libc() {
    }

    /** shutdown(2): {@code how} is {@link #SHUT_RD}, {@link #SHUT_WR} or {@link #SHUT_RDWR}; returns 0. */
    static native int shutdown(int fd, int how) throws UnixIOException;

    /** Sets O_NONBLOCK on {@code fd}; returns whether it was not set before. */
    static native boolean setNonBlocking(int fd) throws UnixIOException;

    /**
     * poll(2) on one descriptor: waits up to {@code timeoutMillis} (negative:
     * without end; 0: not at all) for any of {@code events} ({@link #POLLIN},
     * {@link #POLLOUT}) and returns the events that are there, 0 on time-out.
     * POLLERR and POLLHUP come whether asked for or not.
     */
    static native int poll(int fd, int events, int timeoutMillis) throws UnixIOException;

    /** getsockopt(SOL_SOCKET, {@code option}) of an int option ({@link #SO_SNDBUF}, {@link #SO_TYPE}...): its value. */
    static native int socketOption(int fd, int option) throws UnixIOException;

    /** listen(2): the listen queue of a bound socket holds up to {@code backlog} connections not yet accepted. */
    static native void listen(int fd, int backlog) throws UnixIOException;

    /** epoll_create1(EPOLL_CLOEXEC): a new epoll descriptor, which the caller closes. */
    static native int epollCreate() throws UnixIOException;

    /**
     * close(2), for the descriptors that {@link #epollCreate} makes. Never
     * made again after EINTR: Linux has freed the number by then, and it may
     * already be another file's.
     */
    static native void close(int fd) throws UnixIOException;

    /**
     * epoll_ctl(2): {@code op} is {@link #EPOLL_CTL_ADD}, {@link #EPOLL_CTL_MOD}
     * or {@link #EPOLL_CTL_DEL}; the event's data is {@code fd} itself, which
     * {@link EpollEvents#fd} gives back.
     */
    static native void epollCtl(int epfd, int op, int fd, int events) throws UnixIOException;

    /**
     * epoll_wait(2) for up to {@code timeoutMillis} (negative: without end):
     * the number of events found, each written as its descriptor and its
     * events into {@code ready}, which has room for half its length.
     */
    private static native int epollWait(int epfd, int[] ready, int timeoutMillis) throws UnixIOException;

    /**
     * getsockname(2): the socket's own address as the bytes of sun_path (a
     * leading zero for an abstract name), empty for an unnamed socket.
     */
    static native byte[] socketName(int fd) throws UnixIOException;

    /** Sets FD_CLOEXEC on {@code fd}: a program this process starts does not inherit it. */
    static native void setCloseOnExec(int fd) throws UnixIOException;

    /**
     * Makes sure that the wake signal (SIGRTMAX - 2, the JDK's own for this)
     * cuts a blocking system call short with EINTR: installs a handler that
     * does nothing where there is none, and says whether the one there
     * interrupts calls (no SA_RESTART). Installing is the process's, once.
     */
    static native boolean wakeSignalReady() throws UnixIOException;

    /**
     * A timer of the monotonic clock whose expiries send the wake signal to
     * the calling thread alone; not armed yet. {@link #timerDelete} frees it.
     */
    static native int timerCreate() throws UnixIOException;

    /** Arms {@code timer} to expire in {@code firstNanos}, then every {@code intervalNanos} (0: once); 0 first disarms it. */
    static native void timerSet(int timer, long firstNanos, long intervalNanos) throws UnixIOException;

    static native void timerDelete(int timer) throws UnixIOException;

    /** Room for the events of one epoll_wait. Owned by one thread: each await overwrites what the last one found. */
    static final class EpollEvents {
        private final int[] ready;

        /** Room for up to {@code capacity} events a wait, at most {@value #MOST_EVENTS}. */
        EpollEvents(int capacity) {
            if (capacity <= 0 || capacity > MOST_EVENTS) {
                throw new IllegalArgumentException("capacity " + capacity + " is not within 1 to " + MOST_EVENTS);
            }
            this.ready = new int[2 * capacity];
        }

        /** epoll_wait(2) for up to {@code timeoutMillis} (negative: without end): the number of events, 0 on time-out. */
        int await(int epfd, int timeoutMillis) throws UnixIOException {
            return epollWait(epfd, ready, timeoutMillis);
        }

        /** The descriptor of the {@code i}th event of the last wait. */
        int fd(int i) {
            return ready[2 * i];
        }

        /** The events (EPOLLIN, ...) of the {@code i}th event of the last wait. */
        int events(int i) {
            return ready[2 * i + 1];
        }
    }
}
