package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Reference;
import java.net.SocketException;
import java.nio.file.Paths;
import java.util.EnumSet;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.locks.ReentrantLock;

/**
 * A listening Unix-domain stream socket, bound to a filesystem path or to a
 * name in the abstract namespace, with a backlog of 10.
 *
 * <p>By default binding never deletes a file: a socket file left at the path
 * by an earlier server makes {@link #bind} fail with EADDRINUSE until
 * something removes it; {@link BindOption} offers that removal. Anyone who can
 * reach the address may connect: a path is guarded by the permissions of its
 * directory, an abstract name by nothing but the network namespace, so a
 * server that cares checks each peer ({@link UnixSocket#requirePeerUid}).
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
    private final UnixSocketAddress address;
    private final Descriptor descriptor;
    /** Virtual threads accept one at a time: the others park here, and need no platform thread. */
    private final ReentrantLock virtualAccepts = new ReentrantLock();

    private UnixServerSocket(UnixSocketAddress address, int fd, SocketFile.Identity ownFile) {
        this.address = address;
        this.descriptor = new Descriptor(this, fd, closer(address, ownFile));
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
     * Creates a socket, binds it to the address and listens on it.
     *
     * <p>With {@link BindOption#REPLACE_STALE_SOCKET}, a file that was left at
     * the path fails the bind with the kernel's EADDRINUSE as ever, and its
     * {@linkplain Throwable#getCause() cause} is an {@code IOException} that
     * says why the file was not replaced: this process may not remove it, a
     * server listens on it, or it is not a socket.
     *
     * @param address where to listen
     * @param options what to do with the socket file of a path, if anything
     * @return the listening socket
     * @throws UnixIOException when the kernel refuses (EADDRINUSE, ENOENT, EACCES...)
     * @throws IOException when a stale socket file cannot be checked or removed
     */
    public static UnixServerSocket bind(UnixSocketAddress address, BindOption... options) throws IOException {
        Objects.requireNonNull(address, "address");
        Set<BindOption> chosen = EnumSet.noneOf(BindOption.class);
        for (BindOption option : Objects.requireNonNull(options, "options")) {
            chosen.add(Objects.requireNonNull(option, "option"));
        }
        NativeLibrary.ensureLoaded();
        boolean ownsFile = !address.isAbstract();
        String notReplaced = null;
        if (ownsFile && chosen.contains(BindOption.REPLACE_STALE_SOCKET)) {
            notReplaced = StaleSocketFile.replaceIfStale(address);
        }
        int fd;
        try {
            fd = native_bind(address.name(), address.isAbstract());
        } catch (UnixIOException e) {
            // Out of descriptors, no class may be loaded here: the reason's class only where there is a reason.
            throw notReplaced == null ? e : StaleSocketFile.withReason(e, address, notReplaced);
        }
        SocketFile.Identity ownFile = null;
        if (ownsFile && chosen.contains(BindOption.DELETE_ON_CLOSE)) {
            try {
                ownFile = SocketFile.identity(Paths.get(address.name()));
            } catch (IOException | RuntimeException e) {
                native_close(fd);
                throw e;
            }
        }
        return new UnixServerSocket(address, fd, ownFile);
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
            if (!VirtualThreads.isCurrent()) {
                return new UnixSocket(address, descriptor.waiting(UnixServerSocket::native_accept, Libc.POLLIN));
            }
            descriptor.fd();  // closed: say so before waiting for a turn
            VirtualThreads.lock(virtualAccepts, descriptor);
            try {
                return new UnixSocket(address, descriptor.waiting(UnixServerSocket::native_accept, Libc.POLLIN));
            } finally {
                virtualAccepts.unlock();
            }
        } finally {
            Reference.reachabilityFence(this);
        }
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
