package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.ref.Reference;
import java.net.SocketException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.EnumSet;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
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
 * #isClosed()} and {@code close()}. A call that starts after {@code close()}
 * has begun never passes the old descriptor number to the system; an
 * {@code accept()} that another thread had begun but that had not yet reached
 * the kernel when the number was released may still reach it, as {@link
 * UnixSocket} describes. Closing a server leaves the connections it accepted
 * open.
 *
 * <p>On a virtual thread, {@code accept()} parks while a platform thread
 * waits in the kernel (see {@link UnixSocket}); virtual threads that accept on
 * the same server take turns, so however many of them wait, one platform
 * thread waits for them. Interrupting one closes the server, and its {@code
 * accept()} throws {@code SocketException("Closed by interrupt")} with the
 * interrupt status set.
 *
 * <p>A server that is dropped without {@code close()} is closed once it has
 * been collected, as the JDK's server sockets are (with {@link
 * BindOption#DELETE_ON_CLOSE}, its file goes too), never while a call on it
 * runs.
 */
public final class UnixServerSocket implements Closeable {
    /** How long the stale check waits for its connect; the kernel refuses a stale file at once. */
    private static final long STALE_CHECK_MILLIS = 500;
    /**
     * Socket files that a stale check's connect still waits on: a live server
     * whose queue is full, which holds that thread until it accepts. Another
     * check of the same file counts it as live at once instead of waiting too.
     */
    private static final Set<SocketFile.Identity> WAITING_CHECKS = ConcurrentHashMap.newKeySet();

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
        if (ownsFile && chosen.contains(BindOption.REPLACE_STALE_SOCKET)) {
            removeStaleSocket(address);
        }
        int fd = native_bind(address.name(), address.isAbstract());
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
                return new UnixSocket(address, descriptor.waiting(UnixServerSocket::native_accept));
            }
            descriptor.fd();  // closed: say so before waiting for a turn
            VirtualThreads.lock(virtualAccepts, descriptor);
            try {
                return new UnixSocket(address, descriptor.waiting(UnixServerSocket::native_accept, UnixServerSocket::closeUnused));
            } finally {
                virtualAccepts.unlock();
            }
        } finally {
            Reference.reachabilityFence(this);
        }
    }

    /** Closes a connection accepted after an interrupt closed this server: nobody will take it. */
    private static void closeUnused(int fd) {
        try {
            UnixSocket.closeNumber(fd);
        } catch (UnixIOException e) {
            // nobody is left to tell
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

    /**
     * Removes the file at the path only if it is a socket that nothing listens
     * on: none that the kernel's table shows at this path, and a connect to
     * the file itself is refused.
     */
    private static void removeStaleSocket(UnixSocketAddress address) throws IOException {
        Path file = Paths.get(address.name());
        if (SocketFile.identity(file) == null || SocketTable.listsSocketAt(file.toAbsolutePath())) {
            return;  // nothing to replace, or live: bind will say EADDRINUSE
        }
        // The pin holds the very inode examined: the connect below reaches that
        // file and no newer one bound at the path meanwhile, and no new file
        // can take its number, so an equal (dev, ino) later is this file. It
        // may be a new server's file already, which the table shows by now.
        Path pin = SocketFile.pin(file);
        if (pin == null) {
            return;
        }
        try {
            SocketFile.Identity examined = SocketFile.identity(pin);
            if (examined != null && !SocketTable.listsSocketAt(file.toAbsolutePath())
                    && refusesConnections(probeAddress(pin, address), examined)) {
                SocketFile.removeIfStill(file, examined);
            }
        } finally {
            Files.deleteIfExists(pin);
        }
    }

    /** The pin's name as an address; the path itself when that name is too long to connect to. */
    private static UnixSocketAddress probeAddress(Path pin, UnixSocketAddress address) {
        try {
            return UnixSocketAddress.path(pin.toString());
        } catch (IllegalArgumentException e) {
            return address;
        }
    }

    /**
     * True when a connect to the address is refused: nobody listens. A connect
     * to a live server whose queue is full blocks until that server accepts, so
     * it runs on a thread of its own, and one still waiting after {@value
     * #STALE_CHECK_MILLIS} ms counts as a live server; the thread closes
     * whatever it gets in the end. While it waits, another check of the same
     * file counts it as live without a thread of its own.
     */
    private static boolean refusesConnections(UnixSocketAddress address, SocketFile.Identity file) throws IOException {
        if (!WAITING_CHECKS.add(file)) {
            return false;
        }
        CompletableFuture<Integer> errno = new CompletableFuture<>();
        Thread check = new Thread(() -> {
            int result = 0;
            Throwable failure = null;
            try {
                UnixSocket.connect(address).close();
            } catch (UnixIOException e) {
                result = e.errno();
            } catch (Throwable e) {
                failure = e;
            }
            WAITING_CHECKS.remove(file);  // before the answer, so that the next check may connect again
            if (failure != null) {
                errno.completeExceptionally(failure);
            } else {
                errno.complete(result);
            }
        }, "tarvel-stale-socket-check");
        check.setDaemon(true);
        try {
            check.start();
        } catch (Throwable e) {
            WAITING_CHECKS.remove(file);
            throw e;
        }
        try {
            return errno.get(STALE_CHECK_MILLIS, TimeUnit.MILLISECONDS) == Errno.ECONNREFUSED;
        } catch (TimeoutException e) {
            return false;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        } catch (ExecutionException e) {
            if (e.getCause() instanceof IOException io) {
                throw io;
            }
            if (e.getCause() instanceof RuntimeException runtime) {
                throw runtime;
            }
            throw (Error) e.getCause();
        }
    }

    private static native int native_bind(String address, boolean abstractName) throws UnixIOException;

    private static native int native_accept(int fd) throws UnixIOException;

    private static native void native_close(int fd) throws UnixIOException;
}
