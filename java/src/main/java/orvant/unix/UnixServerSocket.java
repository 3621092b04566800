package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Reference;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermission;
import java.util.EnumSet;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A listening Unix-domain stream socket, bound to a filesystem path or to a
 * name in the abstract namespace, whose listen queue holds {@value
 * #DEFAULT_BACKLOG} connections not yet accepted unless {@link
 * #bind(UnixSocketAddress, int, Set, BindOption...)} asks for another number.
 *
 * <p>By default binding never deletes a file: a socket file left at the path
 * by an earlier server makes {@link #bind} fail with EADDRINUSE until
 * something removes it; {@link BindOption} offers that removal. Anyone who can
 * reach the address may connect: a path is guarded by the permissions of its
 * directory and of its socket file (the umask's, or a mode given to bind), an
 * abstract name by nothing but the network namespace, so a server that cares
 * checks each peer ({@link UnixSocket#requirePeerUid}).
 *
 * <p>Thread safety: {@link #accept()} may be called from several threads, and
 * {@link #close()} from any thread at any time. A close wakes the threads
 * blocked in {@code accept()}, which then throw {@code SocketException("Socket
 * closed")}, as does every later call but {@link #address()}, {@link
 * #isClosed()} and {@code close()}. The close is deferred until every call
 * under way has left, so no {@code accept()} ever reaches a number given to
 * another file, as {@link UnixSocket} describes. Closing a server leaves the
 * connections it accepted open.
 *
 * <p>On a virtual thread, {@code accept()} parks in a poller (see {@link
 * UnixSocket}); virtual threads that accept on the same server take turns,
 * so however many of them wait, one waits for a connection.
 * Interrupting one closes the server, and its {@code accept()} throws {@code
 * SocketException("Closed by interrupt")} with the interrupt status set.
 *
 * <p>A server that is dropped without {@code close()} is closed once it has
 * been collected, as the JDK's server sockets are (with {@link
 * BindOption#DELETE_ON_CLOSE}, its file goes too), never while a call on it
 * runs.
 */
public final class UnixServerSocket implements Closeable {
    /** The listen queue's length unless bind asks for another, as {@code java.net.ServerSocket}'s. */
    public static final int DEFAULT_BACKLOG = 50;

    private final UnixSocketAddress address;
    private final Descriptor descriptor;
    /** Virtual threads accept one at a time: the others park here, and need no platform thread. */
    private final ReentrantLock virtualAccepts = new ReentrantLock();
    private volatile int soTimeout;

    private UnixServerSocket(UnixSocketAddress address, int fd, SocketFile.Identity ownFile) {
        this.address = address;
        this.descriptor = new Descriptor(this, fd, closer(address, ownFile));
    }

    /** A listening socket that another process (systemd) holds too: closing it closes this process's descriptor alone. */
    private UnixServerSocket(UnixSocketAddress address, int fd) {
        this.address = address;
        this.descriptor = new Descriptor(this, fd, Libc::close, true);
    }

    /**
     * What closing takes: with DELETE_ON_CLOSE, the removal of the socket
     * file first. While the socket is open it holds its file's inode, so no
     * other file can have that (dev, ino), and a file that does is this
     * server's. It holds nothing of the server object, which a cleaner
     * closes with it once dropped.
     */
    private static Descriptor.Closer closer(UnixSocketAddress address, SocketFile.Identity ownFile) {
        if (ownFile == null) {
            return UnixServerSocket::native_close;
        }
        return fd -> {
            try {
                SocketFile.removeIfStill(Paths.get(address.name()), ownFile);
            } finally {
                native_close(fd);
            }
        };
    }

    /**
     * Creates a socket, binds it to the address and listens on it, with a
     * listen queue of {@value #DEFAULT_BACKLOG} and the socket file's mode
     * left to the umask: {@link #bind(UnixSocketAddress, int, Set,
     * BindOption...)} with 0 and null.
     *
     * @param address where to listen
     * @param options what to do with the socket file of a path, if anything
     * @return the listening socket
     * @throws UnixIOException when the kernel refuses (EADDRINUSE, ENOENT, EACCES...); the message names the address
     * @throws IOException when a stale socket file cannot be checked or removed
     */
    public static UnixServerSocket bind(UnixSocketAddress address, BindOption... options) throws IOException {
        return bind(address, 0, null, options);
    }

    /**
     * Creates a socket, binds it to the address and listens on it.
     *
     * <p>{@code mode} sets the permissions of a path's socket file, which
     * decide who may connect (a connect needs write permission). The file is
     * never more open than that: it is made in a private directory beside the
     * path (owner-only), given the mode there, and then linked into place,
     * which fails with EADDRINUSE as a bind does when the path is taken.
     *
     * <p>With {@link BindOption#REPLACE_STALE_SOCKET}, a file that was left at
     * the path fails the bind with the kernel's EADDRINUSE as ever, and its
     * {@linkplain Throwable#getCause() cause} is an {@code IOException} that
     * says why the file was not replaced: this process may not remove it, a
     * server listens on it, or it is not a socket.
     *
     * @param address where to listen
     * @param backlog how many connections the kernel queues before they are accepted; 0 or less: {@value
     *     #DEFAULT_BACKLOG}, as {@code java.net.ServerSocket}'s default (Linux caps it at net.core.somaxconn)
     * @param mode the socket file's permissions, such as {@code PosixFilePermissions.fromString("rw-rw----")}; null
     *     leaves them to the umask
     * @param options what to do with the socket file of a path, if anything
     * @return the listening socket
     * @throws UnixIOException when the kernel refuses (EADDRINUSE, ENOENT, EACCES...); the message names the address
     * @throws IOException when a stale socket file cannot be checked or removed
     * @throws IllegalArgumentException if a mode is given for an abstract name, which has no file
     */
    public static UnixServerSocket bind(UnixSocketAddress address, int backlog, Set<PosixFilePermission> mode,
                                        BindOption... options) throws IOException {
        Objects.requireNonNull(address, "address");
        Set<BindOption> chosen = EnumSet.noneOf(BindOption.class);
        for (BindOption option : Objects.requireNonNull(options, "options")) {
            chosen.add(Objects.requireNonNull(option, "option"));
        }
        Set<PosixFilePermission> permissions = null;
        if (mode != null) {
            if (address.isAbstract()) {
                throw new IllegalArgumentException("a file mode is for a path's socket file, and " + address
                        + " is an abstract name, which has none");
            }
            permissions = EnumSet.noneOf(PosixFilePermission.class);
            for (PosixFilePermission permission : mode) {
                permissions.add(Objects.requireNonNull(permission, "permission"));
            }
        }
        NativeLibrary.ensureLoaded();
        boolean ownsFile = !address.isAbstract();
        String notReplaced = null;
        if (ownsFile && chosen.contains(BindOption.REPLACE_STALE_SOCKET)) {
            notReplaced = StaleSocketFile.replaceIfStale(address);
        }
        int fd;
        try {
            fd = permissions == null ? native_bind(address.name(), address.isAbstract())
                    : SocketFile.bindWithMode(Paths.get(address.name()), permissions, UnixServerSocket::bindNumber,
                            UnixServerSocket::native_close);
        } catch (UnixIOException e) {
            // Out of descriptors, no class may be loaded here: the reason's class only where there is a reason.
            UnixIOException named = e.about("bind to ".concat(address.toString()));
            throw notReplaced == null ? named : StaleSocketFile.withReason(named, address, notReplaced);
        }
        SocketFile.Identity ownFile = null;
        try {
            Libc.listen(fd, backlog > 0 ? backlog : DEFAULT_BACKLOG);
            if (ownsFile && chosen.contains(BindOption.DELETE_ON_CLOSE)) {
                ownFile = SocketFile.identity(Paths.get(address.name()));
            }
        } catch (IOException | RuntimeException e) {
            try {
                if (ownsFile) {
                    // Still this socket's file while the socket holds its inode: a failed bind leaves nothing.
                    SocketFile.Identity made = SocketFile.identity(Paths.get(address.name()));
                    if (made != null) {
                        SocketFile.removeIfStill(Paths.get(address.name()), made);
                    }
                }
            } finally {
                native_close(fd);
            }
            if (e instanceof UnixIOException u) {
                throw u.about("listen on ".concat(address.toString()));
            }
            throw e;
        }
        return new UnixServerSocket(address, fd, ownFile);
    }

    /**
     * The listening socket that systemd passed to this service (socket
     * activation, {@code Accept=no}): the one descriptor of {@code
     * LISTEN_FDS}, as {@link #inherited(String)} takes it.
     *
     * @return the listening socket
     * @throws IOException when no socket was passed to this process, or more than one, or it is no listening
     *     Unix-domain stream socket, or it has been taken already (the message says which)
     */
    public static UnixServerSocket inherited() throws IOException {
        return inherited(null);
    }

    /**
     * The listening socket that systemd passed to this service under {@code
     * name} (socket activation): {@code FileDescriptorName=} of the unit's
     * socket, or the socket unit's name, as {@code LISTEN_FDNAMES} gives it.
     * The descriptors count only when {@code LISTEN_PID} is this process; the
     * one chosen must be a listening Unix-domain stream socket, and is handed
     * out once. systemd keeps listening on it for the next start, so {@link
     * #close()} closes this process's descriptor and does not shut the socket
     * down, and the file at its path is systemd's: the server's calls that
     * wait do so in a poller, whose waiters the close wakes.
     *
     * @param name the descriptor's name in {@code LISTEN_FDNAMES}; null for the one descriptor passed
     * @return the listening socket, whose address is the one it is bound to
     * @throws IOException when no such socket was passed to this process, or it is no listening Unix-domain stream
     *     socket, or it has been taken already (the message names the descriptor)
     */
    public static UnixServerSocket inherited(String name) throws IOException {
        NativeLibrary.ensureLoaded();
        Inherited.Passed passed = Inherited.take(name, true);
        return new UnixServerSocket(Inherited.addressOf(passed), passed.fd());
    }

    /** The library's bind to the path {@code path}: a new listening number. */
    private static int bindNumber(String path) throws UnixIOException {
        return native_bind(path, false);
    }

    /**
     * Waits for a connection and returns it. A close from another thread
     * wakes the wait with {@code SocketException("Socket closed")}.
     *
     * @return the accepted connection, which the caller closes
     * @throws SocketException if this socket is or gets closed, or when an interrupt of the virtual thread closes it
     * @throws UnixIOException when the kernel refuses (EMFILE...)
     */
    public UnixSocket accept() throws IOException {
        try {
            long deadline = ConnectionCore.deadlineIn(soTimeout);
            if (!VirtualThreads.isCurrent()) {
                return new UnixSocket(address, acceptBefore(deadline));
            }
            descriptor.fd();  // closed: say so before waiting for a turn
            VirtualThreads.lock(virtualAccepts, descriptor);
            try {
                return new UnixSocket(address, acceptBefore(deadline));
            } finally {
                virtualAccepts.unlock();
            }
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    /** An accepted connection's number, waiting at most until {@code deadline}. */
    private int acceptBefore(long deadline) throws IOException {
        if (deadline == Descriptor.NO_DEADLINE) {
            return descriptor.waiting(UnixServerSocket::native_accept, Libc.POLLIN);
        }
        descriptor.makeNonBlocking();
        while (true) {
            int fd = descriptor.call(UnixServerSocket::native_accept);
            if (fd != -1) {
                return fd;
            }
            if (ConnectionCore.passed(deadline)) {
                throw new SocketTimeoutException("Accept timed out");
            }
            descriptor.awaitReady(Libc.POLLIN, deadline);
        }
    }

    /**
     * Sets how long {@link #accept()} waits for a connection before it throws
     * {@link SocketTimeoutException}; the server stays open and can accept
     * again.
     *
     * @param millis the timeout in milliseconds; 0 waits for ever
     * @throws IllegalArgumentException if {@code millis} is negative
     * @throws SocketException if the server is closed
     */
    public void setSoTimeout(int millis) throws SocketException {
        if (millis < 0) {
            throw new IllegalArgumentException("timeout is negative: " + millis);
        }
        descriptor.fd();
        soTimeout = millis;
    }

    /**
     * Returns the accept timeout.
     *
     * @return the timeout in milliseconds, 0 for none
     * @throws SocketException if the server is closed
     */
    public int getSoTimeout() throws SocketException {
        descriptor.fd();
        return soTimeout;
    }

    /** The listening socket's number and state. */
    Descriptor descriptor() {
        return descriptor;
    }

    /**
     * Returns the address this socket listens on.
     *
     * @return the address given to {@link #bind}
     */
    public UnixSocketAddress address() {
        return address;
    }

    /**
     * Tells whether {@link #close()} has been called.
     *
     * @return true once closed
     */
    public boolean isClosed() {
        return descriptor.isClosed();
    }

    /**
     * Stops listening and, with {@link BindOption#DELETE_ON_CLOSE}, removes the
     * socket file if it is still this server's. Idempotent and thread-safe.
     *
     * @throws UnixIOException if the kernel refuses to shut the socket down or close it
     */
    @Override
    public void close() throws IOException {
        descriptor.close();
    }

    @Override
    public String toString() {
        return "UnixServerSocket[" + address + (isClosed() ? ", closed]" : "]");
    }

    private static native int native_bind(String address, boolean abstractName) throws UnixIOException;

    private static native int native_accept(int fd) throws UnixIOException;

    private static native void native_close(int fd) throws UnixIOException;
}
