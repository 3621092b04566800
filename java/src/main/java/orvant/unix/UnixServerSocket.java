package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.net.SocketException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.EnumSet;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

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
 */
public final class UnixServerSocket implements Closeable {
    private static final int S_IFMT = 0170000;
    private static final int S_IFSOCK = 0140000;
    private static final int ECONNREFUSED = 111;
    /** How long the stale check waits for its connect; the kernel answers a stale file at once. */
    private static final long STALE_CHECK_MILLIS = 500;

    private final UnixSocketAddress address;
    private final Descriptor descriptor;
    /** The socket file's identity (dev, ino), kept only for DELETE_ON_CLOSE. */
    private final Object[] fileKey;

    private UnixServerSocket(UnixSocketAddress address, int fd, Object[] fileKey) {
        this.address = address;
        this.descriptor = new Descriptor(fd);
        this.fileKey = fileKey;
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
        Object[] fileKey = null;
        if (ownsFile && chosen.contains(BindOption.DELETE_ON_CLOSE)) {
            try {
                fileKey = socketFileKey(Paths.get(address.name()));
            } catch (IOException | RuntimeException e) {
                native_close(fd);
                throw e;
            }
        }
        return new UnixServerSocket(address, fd, fileKey);
    }

    /**
     * Waits for a connection and returns it. A close from another thread
     * wakes the wait with {@code SocketException("Socket closed")}.
     *
     * @return the accepted connection, which the caller closes
     * @throws SocketException if this socket is or gets closed
     * @throws UnixIOException when the kernel refuses (EMFILE...)
     */
    public UnixSocket accept() throws IOException {
        while (true) {
            int fd = descriptor.fd();
            try {
                return new UnixSocket(address, native_accept(fd));
            } catch (UnixIOException e) {
                if (e.errno() == UnixSocket.EINTR && !descriptor.isClosed()) {
                    continue;  // a signal, not a failure of the socket
                }
                throw descriptor.failure(e);
            }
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
        if (!descriptor.markClosed()) {
            return;
        }
        try {
            native_close(descriptor.numberToClose());
        } finally {
            if (fileKey != null) {
                Path file = Paths.get(address.name());
                if (java.util.Arrays.equals(fileKey, socketFileKey(file))) {
                    Files.deleteIfExists(file);
                }
            }
        }
    }

    @Override
    public String toString() {
        return "UnixServerSocket[" + address + (isClosed() ? ", closed]" : "]");
    }

    /** Removes the file at the path only if it is a socket nobody listens on. */
    private static void removeStaleSocket(UnixSocketAddress address) throws IOException {
        Path file = Paths.get(address.name());
        if (socketFileKey(file) == null) {
            return;
        }
        if (refusesConnections(address)) {
            Files.deleteIfExists(file);
        }
        // otherwise somebody listens, or might: not stale; bind will say EADDRINUSE
    }

    /**
     * True when a connect to the address is refused: nobody listens. A connect
     * to a live server whose queue is full blocks until that server accepts, so
     * it runs on a thread of its own, and one still waiting after {@value
     * #STALE_CHECK_MILLIS} ms counts as a live server; the thread closes
     * whatever it gets in the end.
     */
    private static boolean refusesConnections(UnixSocketAddress address) throws IOException {
        CompletableFuture<Integer> errno = new CompletableFuture<>();
        Thread check = new Thread(() -> {
            try {
                UnixSocket.connect(address).close();
                errno.complete(0);
            } catch (UnixIOException e) {
                errno.complete(e.errno());
            } catch (Throwable e) {
                errno.completeExceptionally(e);
            }
        }, "tarvel-stale-socket-check");
        check.setDaemon(true);
        check.start();
        try {
            return errno.get(STALE_CHECK_MILLIS, TimeUnit.MILLISECONDS) == ECONNREFUSED;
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

    /** (dev, ino) of the socket file at the path, or null if there is none. */
    private static Object[] socketFileKey(Path file) throws IOException {
        Map<String, Object> attributes;
        try {
            attributes = Files.readAttributes(file, "unix:mode,dev,ino", LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return null;
        }
        if (((Integer) attributes.get("mode") & S_IFMT) != S_IFSOCK) {
            return null;
        }
        return new Object[] {attributes.get("dev"), attributes.get("ino")};
    }

    private static native int native_bind(String address, boolean abstractName) throws UnixIOException;

    private static native int native_accept(int fd) throws UnixIOException;

    private static native void native_close(int fd) throws UnixIOException;
}
