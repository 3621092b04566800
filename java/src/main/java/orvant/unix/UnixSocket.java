package orvant.unix;

import java.io.Closeable;
import java.io.EOFException;
import java.io.IOException;
import java.lang.ref.Reference;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Objects;

/**
 * A connected Unix-domain stream socket: made by {@link #connect} or returned
 * by {@link UnixServerSocket#accept()}.
 *
 * <p>Besides its byte streams it carries credentials that the kernel vouches
 * for: {@link #peerCredentials()} reads who is at the other end (as of when
 * the connection was made), and {@link #sendCredentials}/{@link
 * #receiveCredentials} pass one byte together with the sender's pid, uid and
 * gid. A server that must know its peer refuses strangers in one line:
 * {@code peer.requireSameUser()} or {@code peer.requirePeerUid(uid)}.
 *
 * <p>Thread safety: reads and writes may run on different threads, and
 * {@link #close()} may be called from any thread at any time; it wakes a
 * thread blocked in a read or a write, which throws {@code
 * SocketException("Socket closed")} (a read returns -1 only at the peer's
 * end of stream). After {@code close()} every call but {@link #address()},
 * {@link #isClosed()} and {@code close()} throws {@code
 * SocketException("Socket closed")}.
 *
 * <p>The close is deferred, as the JDK's own sockets do it: it shuts the
 * socket down, which wakes every call under way on it, and the number is
 * closed once the last of them has left, so no call ever acts on a number
 * given to another file, and no byte is ever read from or written to another
 * connection that took the number.
 *
 * <p>A socket that is dropped without {@code close()} gives its descriptor
 * back once it has been collected, as the JDK's sockets do, and never while
 * a call on it (or on one of its streams) runs.
 *
 * <p>Virtual threads (JDK 21 and later): a call on a virtual thread never
 * holds its carrier while it waits. A read first looks for bytes without
 * waiting; a call that has to wait parks the virtual thread in a poller
 * (epoll), as the JDK's own channels do: no platform thread per waiting
 * call. Reads, writes and accepts run on the carrier, on a socket made
 * non-blocking the first time a virtual thread uses it. A {@link #connect}
 * waits only while the server's listen queue is full, and the library's
 * connect cannot be made without waiting, so a platform thread makes it:
 * one of a pool of the library's, daemons with small stacks, reused, and
 * ended after 5 s without work. When the process may start no more threads,
 * the connect fails with an {@code IOException} that says so.
 *
 * <p>Interrupting a virtual thread that waits in a call closes the socket,
 * and the call throws {@code SocketException("Closed by interrupt")} with the
 * interrupt status still set, as {@code java.net.Socket} does on a virtual
 * thread (a write may have sent part of its bytes); it does so at once. A
 * call that had finished when the interrupt came keeps its result.
 * A call begun with the interrupt status set does the same at once, unless
 * it finds what it needs without waiting (a read with bytes queued). A
 * {@code connect}, timed or not, has no socket to close yet: it throws at
 * once and the connection it makes later is closed. On platform threads
 * every call is made in place and an interrupt changes nothing.
 */
public final class UnixSocket implements Closeable {
    private static final String PROC_STATUS = "/proc/self/status";

    private final UnixSocketAddress address;
    private final ConnectionCore connection;
    private final USInputStream input;
    private final USOutputStream output;

    UnixSocket(UnixSocketAddress address, int fd) {
        this.address = address;
        this.connection = new ConnectionCore(fd, UnixSocket::native_close);
        this.input = new USInputStream(connection);
        this.output = new USOutputStream(connection);
    }

    /**
     * Connects to the socket that listens at the address, waiting as long as
     * the server's listen queue is full.
     *
     * @param address where the server listens
     * @return the connected socket
     * @throws UnixIOException when the kernel refuses (ENOENT: no socket file; ECONNREFUSED: nobody listens); the
     *     message names the address
     * @throws SocketException on a virtual thread interrupted while the connect waits for room in a full listen queue
     */
    public static UnixSocket connect(UnixSocketAddress address) throws IOException {
        return connect(address, 0);
    }

    /**
     * Connects as {@link #connect(UnixSocketAddress)} does, but waits at most
     * {@code timeoutMillis} for room in the server's listen queue (0: for
     * ever). A connect that gives up leaves the queue at once: a connection
     * made after the time has passed is closed, and none takes the place of
     * a later caller.
     *
     * @param address where the server listens
     * @param timeoutMillis the longest wait in milliseconds; 0 waits for ever
     * @return the connected socket
     * @throws SocketTimeoutException when the time passes first
     * @throws UnixIOException when the kernel refuses; the message names the address
     * @throws IllegalArgumentException if {@code timeoutMillis} is negative
     */
    public static UnixSocket connect(UnixSocketAddress address, int timeoutMillis) throws IOException {
        return connect(address, timeoutMillis, null);
    }

    /** The same, given up when {@code attempt} (if not null) is: a close of the adapter whose connect this is. */
    static UnixSocket connect(UnixSocketAddress address, int timeoutMillis, Connects.Attempt attempt) throws IOException {
        Objects.requireNonNull(address, "address");
        if (timeoutMillis < 0) {
            throw new IllegalArgumentException("timeout is negative: " + timeoutMillis);
        }
        NativeLibrary.ensureLoaded();
        try {
            int fd = Connects.connect(address, () -> connectNumber(address),
                    ConnectionCore.deadlineIn(timeoutMillis), timeoutMillis, attempt);
            return new UnixSocket(address, fd);
        } catch (UnixIOException e) {
            throw e.about("connect to ".concat(address.toString()));
        }
    }

    /**
     * The connection that systemd passed to this service (socket activation
     * with {@code Accept=yes}, one service instance for each connection): the
     * one descriptor of {@code LISTEN_FDS}, when {@code LISTEN_PID} is this
     * process. It must be a connected Unix-domain stream socket, and is
     * handed out once.
     *
     * @return the connection, whose address is the listening socket's
     * @throws IOException when no socket was passed to this process, or more than one, or it is no connected
     *     Unix-domain stream socket, or it has been taken already (the message names the descriptor)
     */
    public static UnixSocket inherited() throws IOException {
        NativeLibrary.ensureLoaded();
        Inherited.Passed passed = Inherited.take(null, false);
        return new UnixSocket(Inherited.addressOf(passed), passed.fd());
    }

    /** The connection behind the socket and its streams. */
    ConnectionCore connection() {
        return connection;
    }

    /** The library's connect to {@code address}: a new connected number, which the caller closes. */
    static int connectNumber(UnixSocketAddress address) throws UnixIOException {
        return native_connect(address.name(), address.isAbstract());
    }

    /** Shuts down and closes a connection's number that no socket object holds. */
    static void closeNumber(int fd) throws UnixIOException {
        native_close(fd);
    }

    /**
     * Returns the stream of bytes that arrive; the same object on every call.
     *
     * @return the input stream
     * @throws SocketException if the socket is closed
     */
    public USInputStream getInputStream() throws SocketException {
        connection.descriptor.fd();
        return input;
    }

    /**
     * Returns the stream of bytes that leave; the same object on every call.
     *
     * @return the output stream
     * @throws SocketException if the socket is closed
     */
    public USOutputStream getOutputStream() throws SocketException {
        connection.descriptor.fd();
        return output;
    }

    /**
     * Sets how long a read, or {@link #receiveCredentials()}, waits for data
     * before it throws {@link java.net.SocketTimeoutException}; the socket stays
     * usable afterwards.
     *
     * @param millis the timeout in milliseconds; 0 waits for ever
     * @throws IllegalArgumentException if {@code millis} is negative
     * @throws SocketException if the socket is closed
     */
    public void setSoTimeout(int millis) throws SocketException {
        connection.setSoTimeout(millis);
    }

    /**
     * Returns the read timeout.
     *
     * @return the timeout in milliseconds, 0 for none
     * @throws SocketException if the socket is closed
     */
    public int getSoTimeout() throws SocketException {
        connection.descriptor.fd();
        return connection.soTimeout();
    }

    /**
     * Switches on or off the reception of credentials with the bytes that
     * arrive (SO_PASSCRED). Needed before {@link #receiveCredentials()} can
     * report any.
     *
     * @param enable true to receive credentials
     * @throws IOException when the socket is closed or the kernel refuses
     */
    public void setPassCredentials(boolean enable) throws IOException {
        try {
            connection.descriptor.call(fd -> {
                native_set_pass_cred(fd, enable);
                return 0;
            });
        } finally {
            Reference.reachabilityFence(connection);
        }
    }

    /**
     * Sends one byte together with this process's pid and real uid and gid,
     * which the kernel checks before it passes them on.
     *
     * @param data the byte
     * @throws IOException when the socket is closed or the kernel refuses
     */
    public void sendCredentials(byte data) throws IOException {
        connection.sendCredentials(UnixSocket::native_send_creds, data);
    }

    /**
     * Receives one byte and the credentials that came with it. Honours
     * {@link #setSoTimeout} like a read. Credentials come only while
     * reception is on ({@link #setPassCredentials}) and only for bytes sent
     * after it was switched on; a byte that carries none, or only the
     * kernel's placeholder for an unknown sender (pid 0), comes with none.
     *
     * @return the byte, and the sender's credentials if any came
     * @throws EOFException at end of stream
     * @throws java.net.SocketTimeoutException when the timeout passes first
     * @throws IOException when the socket is closed or the kernel refuses
     */
    public CredentialsMessage receiveCredentials() throws IOException {
        return connection.receiveCredentials(USInputStream::native_recv, UnixSocket::native_recv_creds);
    }

    /**
     * Returns the credentials that the kernel recorded for the peer when the
     * connection was made (SO_PEERCRED): its pid and effective uid and gid.
     *
     * @return the peer's credentials
     * @throws SocketException when the socket is closed or the kernel refuses the query
     */
    public Credentials peerCredentials() throws SocketException {
        try {
            Descriptor descriptor = connection.descriptor;
            int pid = descriptor.query(UnixSocket::native_getPID);
            int uid = descriptor.query(UnixSocket::native_getUID);
            int gid = descriptor.query(UnixSocket::native_getGID);
            // Three queries: a close between them may have let another socket
            // take the number, so ids read since could be another peer's.
            descriptor.fd();
            // A pid is never -1, so -1 is a failure; ids of 2^32 - 1 are not ids.
            if (pid == -1 || uid == -1 || gid == -1) {
                throw new SocketException("cannot read the peer's credentials (SO_PEERCRED) of " + this);
            }
            return Credentials.fromKernel(pid, uid, gid);
        } finally {
            Reference.reachabilityFence(connection);
        }
    }

    /**
     * Refuses a peer whose (effective) uid is not {@code uid}.
     *
     * @param uid the user id the peer must have
     * @return the peer's credentials, which passed
     * @throws PeerRejectedException if the peer runs as another user
     * @throws SocketException when the socket is closed or the query fails
     */
    public Credentials requirePeerUid(long uid) throws SocketException {
        Credentials peer = peerCredentials();
        if (peer.uid() != uid) {
            throw new PeerRejectedException("peer " + peer + " is not uid " + uid);
        }
        return peer;
    }

    /**
     * Refuses a peer that does not run as the same (effective) user as this process.
     *
     * @return the peer's credentials, which passed
     * @throws PeerRejectedException if the peer runs as another user
     * @throws SocketException when the socket is closed or the query fails
     */
    public Credentials requireSameUser() throws SocketException {
        return requirePeerUid(effectiveUid());
    }

    /**
     * Shuts down the reading half: from now on reads return -1 (end of
     * stream), {@code available()} 0 and {@link #receiveCredentials()} throws
     * {@code EOFException}; what the peer sends is never delivered. As {@code
     * java.net.Socket#shutdownInput} does. The kernel's half of the socket
     * is shut down too ({@code shutdown(2)}), and the peer's later writes fail
     * with EPIPE.
     *
     * @throws SocketException if the socket is closed
     * @throws IOException when the kernel refuses
     */
    public void shutdownInput() throws IOException {
        connection.shutdownInput();
    }

    /**
     * Shuts down the writing half: from now on writes throw {@code
     * SocketException("Socket output is shutdown")}. This is the kernel's
     * half-close ({@code shutdown(2)}): the peer reads end of stream once it
     * has read what was sent, and can still answer.
     *
     * @throws SocketException if the socket is closed
     * @throws IOException when the kernel refuses
     */
    public void shutdownOutput() throws IOException {
        connection.shutdownOutput();
    }

    /**
     * Tells whether {@link #shutdownInput()} has been called.
     *
     * @return true once the reading half is shut down
     */
    public boolean isInputShutdown() {
        return connection.isInputShutdown();
    }

    /**
     * Tells whether {@link #shutdownOutput()} has been called.
     *
     * @return true once the writing half is shut down
     */
    public boolean isOutputShutdown() {
        return connection.isOutputShutdown();
    }

    /**
     * Returns the address given to {@link #connect}, or for an accepted
     * connection the address of the server that accepted it.
     *
     * @return the address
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
        return connection.descriptor.isClosed();
    }

    /**
     * Shuts the connection down in both directions and closes it: the peer
     * reads end of stream once it has read what was sent. Idempotent and
     * thread-safe; closing either stream does the same.
     *
     * @throws UnixIOException if the kernel refuses to shut the socket down or close it
     */
    @Override
    public void close() throws IOException {
        connection.close();
    }

    @Override
    public String toString() {
        return "UnixSocket[" + address + (isClosed() ? ", closed]" : "]");
    }

    /** This process's effective uid, the id the kernel gives peers in SO_PEERCRED. */
    static long effectiveUid() throws SocketException {
        try {
            for (String line : Files.readAllLines(Paths.get(PROC_STATUS))) {
                if (line.startsWith("Uid:")) {
                    return Long.parseLong(line.substring(4).trim().split("\\s+")[1]);
                }
            }
        } catch (IOException | RuntimeException e) {
            SocketException failure = new SocketException("cannot read this process's uid from " + PROC_STATUS);
            failure.initCause(e);
            throw failure;
        }
        throw new SocketException("no Uid line in " + PROC_STATUS);
    }

    private static native int native_connect(String address, boolean abstractName) throws UnixIOException;

    private static native void native_close(int fd) throws UnixIOException;

    private static native void native_set_pass_cred(int fd, boolean enable) throws UnixIOException;

    private static native void native_send_creds(int fd, byte data) throws UnixIOException;

    private static native byte native_recv_creds(int fd, int[] credentials) throws UnixIOException;

    private static native int native_getPID(int fd);

    private static native int native_getUID(int fd);

    private static native int native_getGID(int fd);
}
