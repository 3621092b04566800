package orvant.unix;

import java.io.IOException;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketAddress;
import java.net.SocketException;
import java.net.SocketImpl;
import java.net.SocketOption;
import java.net.StandardSocketOptions;
import java.net.UnixDomainSocketAddress;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Objects;
import java.util.Set;

import jdk.net.ExtendedSocketOptions;

/**
 * A {@link java.net.Socket} backed by a {@link UnixSocket}: what {@link
 * UnixSocketFactory} makes, for the many libraries that take a {@code Socket}
 * or a {@code SocketFactory} rather than open a socket themselves.
 *
 * <p><b>Connecting.</b> {@link UnixSocketFactory#createSocket()} returns it
 * unconnected. {@link #connect(SocketAddress, int)} goes to the factory's
 * address whatever {@link InetSocketAddress} it is given (clients pass their
 * own host and port), or to the address given if that is a {@link
 * UnixSocketAddress} or a {@link UnixDomainSocketAddress}. A connect to a
 * Unix-domain socket waits only while the server's listen queue is full; a
 * timed connect never waits past its timeout, and {@link #close()} from
 * another thread ends a connect in progress, which then throws {@code
 * SocketException("Socket closed")}; either way the attempt leaves the
 * server's queue, and a connection made after all is closed. A refused
 * connection or a missing socket file is a {@link ConnectException} whose
 * message names the address and whose cause is the {@link UnixIOException}
 * with the errno.
 *
 * <p><b>Streams.</b> {@link #getInputStream()} and {@link #getOutputStream()}
 * are the {@code UnixSocket}'s own streams: every write sends all its bytes, a
 * read waits at most {@link #setSoTimeout} and then throws {@link
 * java.net.SocketTimeoutException} (the socket stays usable), closing a stream
 * closes the socket, and {@link #close()} from another thread wakes a blocked
 * read, which then throws {@code SocketException("Socket closed")}. A timeout
 * set before the connect holds after it.
 *
 * <p><b>Options.</b> The TCP options that drivers set without asking are
 * accepted and do nothing; their getters describe this socket:
 * {@code getTcpNoDelay()} is true (a Unix-domain socket never holds back
 * small writes), {@code getKeepAlive()}, {@code getReuseAddress()} and {@code
 * getOOBInline()} are false, {@code getSoLinger()} is -1, {@code
 * getTrafficClass()} is 0, and the buffer sizes are the system's defaults for
 * a new socket ({@code /proc/sys/net/core/wmem_default} and {@code
 * rmem_default}). The same holds for {@link #setOption} with the options of
 * {@link #supportedOptions()}, which include {@link
 * ExtendedSocketOptions#TCP_KEEPIDLE}, {@code TCP_KEEPINTERVAL} and {@code
 * TCP_KEEPCOUNT} (read back as 0).
 *
 * <p><b>Half-close.</b> {@link #shutdownInput()} and {@link
 * #shutdownOutput()} do what a TCP socket's do, so that a layered {@code
 * SSLSocket}, an HTTP client or a driver finds what it expects: reads give
 * end of stream, writes throw, and the kernel's half of the socket is shut
 * down as well: after {@code shutdownOutput()} the peer reads end of stream
 * once it has read what was sent, and can still answer.
 *
 * <p><b>Addresses.</b> {@link #getRemoteSocketAddress()} and {@link
 * #getLocalSocketAddress()} are the {@code UnixSocketAddress} connected to
 * (the connecting end of a Unix-domain socket has no name of its own). For
 * clients that log the TCP view, {@link #getInetAddress()} and {@link
 * #getLocalAddress()} are the loopback address (the peer is on this machine),
 * {@link #getPort()} is 0 and {@link #getLocalPort()} -1.
 *
 * <p><b>The socket behind it.</b> {@link #unixSocket()} gives the connected
 * {@code UnixSocket}, for {@link UnixSocket#peerCredentials()}, {@link
 * UnixSocket#requirePeerUid} and credentials passing:
 * <pre>{@code
 * Socket socket = factory.createSocket();
 * socket.connect(anyAddress, 10_000);
 * Credentials server = ((UnixSocketAdapter) socket).unixSocket().peerCredentials();
 * }</pre>
 */
public final class UnixSocketAdapter extends Socket {
    private static final Set<SocketOption<?>> OPTIONS = Set.of(
            StandardSocketOptions.TCP_NODELAY, StandardSocketOptions.SO_KEEPALIVE, StandardSocketOptions.SO_LINGER,
            StandardSocketOptions.IP_TOS, StandardSocketOptions.SO_SNDBUF, StandardSocketOptions.SO_RCVBUF,
            StandardSocketOptions.SO_REUSEADDR, ExtendedSocketOptions.TCP_KEEPIDLE,
            ExtendedSocketOptions.TCP_KEEPINTERVAL, ExtendedSocketOptions.TCP_KEEPCOUNT);
    /** Linux's usual default buffer size, for a system that does not tell its own. */
    private static final int USUAL_BUFFER_SIZE = 212_992;
    private static final String NOT_CONNECTED = "Socket is not connected";

    private final UnixSocketAddress target;
    /** Guards the changes of state below; a connect in progress does not hold it. */
    private final Object stateLock = new Object();
    private volatile UnixSocket socket;
    private volatile boolean closed;
    /** The connect in progress, which a close gives up; guarded by the state lock. */
    private Connects.Attempt connecting;
    private int soTimeout;

    UnixSocketAdapter(UnixSocketAddress target) throws SocketException {
        super((SocketImpl) null);
        this.target = Objects.requireNonNull(target, "target");
    }

    /** The factory's address, where a connect to any InetSocketAddress goes. */
    UnixSocketAddress target() {
        return target;
    }

    /**
     * Returns the {@code UnixSocket} that this socket is connected through.
     *
     * @return the connected socket (closed once this socket is)
     * @throws SocketException if this socket has not been connected
     */
    public UnixSocket unixSocket() throws SocketException {
        UnixSocket connected = socket;
        if (connected == null) {
            throw new SocketException(closed ? Descriptor.CLOSED : NOT_CONNECTED);
        }
        return connected;
    }

    /**
     * Connects, without a timeout, as {@link #connect(SocketAddress, int)} does.
     *
     * @param endpoint any {@code InetSocketAddress} for the factory's address, or a Unix-domain address
     * @throws IOException as {@link #connect(SocketAddress, int)} does
     */
    @Override
    public void connect(SocketAddress endpoint) throws IOException {
        connect(endpoint, 0);
    }

    /**
     * Connects to the factory's address if {@code endpoint} is an {@code
     * InetSocketAddress} (its host and port are not looked at), or to {@code
     * endpoint} itself if it is a {@code UnixSocketAddress} or a {@code
     * UnixDomainSocketAddress}; waits at most {@code timeout} milliseconds.
     * As with a {@code java.net.Socket}, a connect that fails or whose time
     * passes leaves this socket closed.
     *
     * @param endpoint where the client thinks it connects
     * @param timeout the longest wait in milliseconds; 0 waits for ever
     * @throws java.net.SocketTimeoutException when the time passes first
     * @throws ConnectException when the kernel refuses (nobody listens, no socket file...); the cause says why
     * @throws SocketException if this socket is closed or already connected
     * @throws IllegalArgumentException if {@code endpoint} is null or of another kind, or the timeout is negative
     */
    @Override
    public void connect(SocketAddress endpoint, int timeout) throws IOException {
        UnixSocketAddress address = resolve(endpoint);
        if (timeout < 0) {
            throw new IllegalArgumentException("connect: timeout can't be negative");
        }
        Connects.Attempt attempt;
        synchronized (stateLock) {
            checkOpen();
            if (socket != null) {
                throw new SocketException("Already connected");
            }
            if (connecting != null) {
                throw new SocketException("a connect is already in progress");
            }
            connecting = new Connects.Attempt();
            attempt = connecting;
        }
        UnixSocket connected;
        try {
            connected = UnixSocket.connect(address, timeout, attempt);
        } catch (UnixIOException e) {
            failConnect();
            ConnectException refused = new ConnectException(e.getMessage());
            refused.initCause(e);
            throw refused;
        } catch (IOException | RuntimeException | Error e) {
            failConnect();
            throw e;
        }
        synchronized (stateLock) {
            connecting = null;
            if (!closed) {
                connected.setSoTimeout(soTimeout);
                socket = connected;
                return;
            }
        }
        connected.close();  // this socket was closed while the connect ran
        throw new SocketException(Descriptor.CLOSED);
    }

    /** As a java.net.Socket does, a failed connect leaves the socket closed. */
    private void failConnect() {
        synchronized (stateLock) {
            connecting = null;
            closed = true;
        }
    }

    private UnixSocketAddress resolve(SocketAddress endpoint) {
        if (endpoint == null) {
            throw new IllegalArgumentException("connect: The address can't be null");
        }
        if (endpoint instanceof InetSocketAddress) {
            return target;
        }
        if (endpoint instanceof UnixSocketAddress unix) {
            return unix;
        }
        if (endpoint instanceof UnixDomainSocketAddress jdk) {
            return UnixSocketAddress.path(jdk.getPath());
        }
        throw new IllegalArgumentException("Unsupported address type: " + endpoint.getClass().getName());
    }

    /**
     * Does nothing for {@code null} (the connect leaves the local end
     * unnamed); a named local end is not supported.
     *
     * @param bindpoint null
     * @throws SocketException for any other address, or if this socket is closed
     */
    @Override
    public void bind(SocketAddress bindpoint) throws IOException {
        checkOpen();
        if (bindpoint != null) {
            throw new SocketException("a UnixSocketAdapter connects from an unnamed end; it cannot bind to " + bindpoint);
        }
    }

    /**
     * Returns the stream of bytes that arrive: the {@code UnixSocket}'s own.
     *
     * @return the input stream
     * @throws SocketException if this socket is closed or not connected
     */
    @Override
    public USInputStream getInputStream() throws SocketException {
        return connected().getInputStream();
    }

    /**
     * Returns the stream of bytes that leave: the {@code UnixSocket}'s own.
     *
     * @return the output stream
     * @throws SocketException if this socket is closed or not connected
     */
    @Override
    public USOutputStream getOutputStream() throws SocketException {
        return connected().getOutputStream();
    }

    private UnixSocket connected() throws SocketException {
        checkOpen();
        UnixSocket connected = socket;
        if (connected == null) {
            throw new SocketException(NOT_CONNECTED);
        }
        return connected;
    }

    /**
     * Sets how long a read waits; set before the connect, it holds after it.
     *
     * @param timeout the timeout in milliseconds; 0 waits for ever
     * @throws IllegalArgumentException if {@code timeout} is negative
     * @throws SocketException if this socket is closed
     */
    @Override
    public void setSoTimeout(int timeout) throws SocketException {
        if (timeout < 0) {
            throw new IllegalArgumentException("timeout can't be negative");
        }
        synchronized (stateLock) {
            checkOpen();
            soTimeout = timeout;
            if (socket != null) {
                socket.setSoTimeout(timeout);
            }
        }
    }

    /**
     * Returns the read timeout.
     *
     * @return the timeout in milliseconds, 0 for none
     * @throws SocketException if this socket is closed
     */
    @Override
    public int getSoTimeout() throws SocketException {
        checkOpen();
        UnixSocket connected = socket;
        if (connected != null) {
            return connected.getSoTimeout();
        }
        synchronized (stateLock) {
            return soTimeout;
        }
    }

    /** Accepted; has no effect. */
    @Override
    public void setTcpNoDelay(boolean on) throws SocketException {
        checkOpen();
    }

    /** Always true: a Unix-domain socket never holds back small writes. */
    @Override
    public boolean getTcpNoDelay() throws SocketException {
        checkOpen();
        return true;
    }

    /** Accepted; has no effect. */
    @Override
    public void setKeepAlive(boolean on) throws SocketException {
        checkOpen();
    }

    /** Always false. */
    @Override
    public boolean getKeepAlive() throws SocketException {
        checkOpen();
        return false;
    }

    /**
     * Accepted; has no effect.
     *
     * @throws IllegalArgumentException if {@code on} and {@code linger} is negative
     */
    @Override
    public void setSoLinger(boolean on, int linger) throws SocketException {
        checkOpen();
        if (on && linger < 0) {
            throw new IllegalArgumentException("invalid value for SO_LINGER");
        }
    }

    /** Always -1 (off). */
    @Override
    public int getSoLinger() throws SocketException {
        checkOpen();
        return -1;
    }

    /**
     * Accepted; has no effect.
     *
     * @throws IllegalArgumentException if {@code tc} is not 0 to 255
     */
    @Override
    public void setTrafficClass(int tc) throws SocketException {
        checkOpen();
        if (tc < 0 || tc > 255) {
            throw new IllegalArgumentException("tc is not in range 0 -- 255");
        }
    }

    /** Always 0. */
    @Override
    public int getTrafficClass() throws SocketException {
        checkOpen();
        return 0;
    }

    /**
     * Accepted; has no effect.
     *
     * @throws IllegalArgumentException if {@code size} is not positive
     */
    @Override
    public void setSendBufferSize(int size) throws SocketException {
        checkOpen();
        if (size <= 0) {
            throw new IllegalArgumentException("negative send size");
        }
    }

    /** The system's default send buffer size for a new socket. */
    @Override
    public int getSendBufferSize() throws SocketException {
        checkOpen();
        return systemDefault("/proc/sys/net/core/wmem_default");
    }

    /**
     * Accepted; has no effect.
     *
     * @throws IllegalArgumentException if {@code size} is not positive
     */
    @Override
    public void setReceiveBufferSize(int size) throws SocketException {
        checkOpen();
        if (size <= 0) {
            throw new IllegalArgumentException("invalid receive size");
        }
    }

    /** The system's default receive buffer size for a new socket. */
    @Override
    public int getReceiveBufferSize() throws SocketException {
        checkOpen();
        return systemDefault("/proc/sys/net/core/rmem_default");
    }

    private static int systemDefault(String file) {
        try {
            return Integer.parseInt(Files.readString(Paths.get(file)).trim());
        } catch (IOException | RuntimeException unreadable) {
            return USUAL_BUFFER_SIZE;
        }
    }

    /** Accepted; has no effect. */
    @Override
    public void setReuseAddress(boolean on) throws SocketException {
        checkOpen();
    }

    /** Always false. */
    @Override
    public boolean getReuseAddress() throws SocketException {
        checkOpen();
        return false;
    }

    /** Accepted; has no effect. */
    @Override
    public void setOOBInline(boolean on) throws SocketException {
        checkOpen();
    }

    /** Always false. */
    @Override
    public boolean getOOBInline() throws SocketException {
        checkOpen();
        return false;
    }

    /**
     * Not supported: urgent data is TCP's.
     *
     * @throws SocketException always
     */
    @Override
    public void sendUrgentData(int data) throws IOException {
        checkOpen();
        throw new SocketException("a Unix-domain socket has no urgent data");
    }

    /** Accepted; has no effect. */
    @Override
    public void setPerformancePreferences(int connectionTime, int latency, int bandwidth) {
        // as for java.net.Socket itself
    }

    /**
     * Accepts the options of {@link #supportedOptions()}, which have no effect.
     *
     * @throws UnsupportedOperationException for any other option
     * @throws IllegalArgumentException if the value is null or not of the option's type
     * @throws SocketException if this socket is closed
     */
    @Override
    public <T> Socket setOption(SocketOption<T> name, T value) throws IOException {
        checkSupported(name);
        if (!name.type().isInstance(value)) {
            throw new IllegalArgumentException("not a value of " + name + ": " + value);
        }
        checkOpen();
        return this;
    }

    /**
     * Returns what the getters of the option say, or 0 for the TCP keep-alive times and count.
     *
     * @throws UnsupportedOperationException for an option not in {@link #supportedOptions()}
     * @throws SocketException if this socket is closed
     */
    @Override
    public <T> T getOption(SocketOption<T> name) throws IOException {
        checkSupported(name);
        Object value;
        if (name == StandardSocketOptions.TCP_NODELAY) {
            value = getTcpNoDelay();
        } else if (name == StandardSocketOptions.SO_KEEPALIVE) {
            value = getKeepAlive();
        } else if (name == StandardSocketOptions.SO_LINGER) {
            value = getSoLinger();
        } else if (name == StandardSocketOptions.IP_TOS) {
            value = getTrafficClass();
        } else if (name == StandardSocketOptions.SO_SNDBUF) {
            value = getSendBufferSize();
        } else if (name == StandardSocketOptions.SO_RCVBUF) {
            value = getReceiveBufferSize();
        } else if (name == StandardSocketOptions.SO_REUSEADDR) {
            value = getReuseAddress();
        } else {
            checkOpen();
            value = 0;
        }
        return name.type().cast(value);
    }

    /**
     * The TCP options that drivers set: {@code TCP_NODELAY}, {@code
     * SO_KEEPALIVE}, {@code SO_LINGER}, {@code IP_TOS}, {@code SO_SNDBUF},
     * {@code SO_RCVBUF}, {@code SO_REUSEADDR}, and {@code TCP_KEEPIDLE},
     * {@code TCP_KEEPINTERVAL} and {@code TCP_KEEPCOUNT}; none has an effect.
     */
    @Override
    public Set<SocketOption<?>> supportedOptions() {
        return OPTIONS;
    }

    private static void checkSupported(SocketOption<?> name) {
        if (!OPTIONS.contains(Objects.requireNonNull(name, "name"))) {
            throw new UnsupportedOperationException("'" + name + "' not supported");
        }
    }

    /**
     * Shuts down the reading half, as {@link UnixSocket#shutdownInput()}
     * does: reads return -1 from now on.
     *
     * @throws SocketException if this socket is closed or not connected
     */
    @Override
    public void shutdownInput() throws IOException {
        connected().shutdownInput();
    }

    /**
     * Shuts down the writing half, as {@link UnixSocket#shutdownOutput()}
     * does: writes throw from now on, and the peer reads end of stream once
     * it has read what was sent.
     *
     * @throws SocketException if this socket is closed or not connected
     */
    @Override
    public void shutdownOutput() throws IOException {
        connected().shutdownOutput();
    }

    /** True once {@link #shutdownInput()} has been called. */
    @Override
    public boolean isInputShutdown() {
        UnixSocket connected = socket;
        return connected != null && connected.isInputShutdown();
    }

    /** True once {@link #shutdownOutput()} has been called. */
    @Override
    public boolean isOutputShutdown() {
        UnixSocket connected = socket;
        return connected != null && connected.isOutputShutdown();
    }

    /** The address connected to, or null before the connect. */
    @Override
    public SocketAddress getRemoteSocketAddress() {
        UnixSocket connected = socket;
        return connected == null ? null : connected.address();
    }

    /** The address connected to, as the connecting end has no name of its own; null before the connect. */
    @Override
    public SocketAddress getLocalSocketAddress() {
        return getRemoteSocketAddress();
    }

    /** The loopback address once connected (the peer is on this machine), else null. */
    @Override
    public InetAddress getInetAddress() {
        return socket == null ? null : InetAddress.getLoopbackAddress();
    }

    /** Always 0: a Unix-domain socket has no port. */
    @Override
    public int getPort() {
        return 0;
    }

    /** The loopback address once connected, else the wildcard address. */
    @Override
    public InetAddress getLocalAddress() {
        return socket == null ? new InetSocketAddress(0).getAddress() : InetAddress.getLoopbackAddress();
    }

    /** Always -1: a Unix-domain socket has no port. */
    @Override
    public int getLocalPort() {
        return -1;
    }

    /** True once connected, and still after the close. */
    @Override
    public boolean isConnected() {
        return socket != null;
    }

    /** True once connected (a connect binds), and still after the close. */
    @Override
    public boolean isBound() {
        return socket != null;
    }

    /** True once this socket, or one of its streams, has been closed. */
    @Override
    public boolean isClosed() {
        UnixSocket connected = socket;
        return closed || connected != null && connected.isClosed();
    }

    /**
     * Closes the connection in both directions; idempotent, and safe from any
     * thread: a read blocked on another thread returns -1 or throws {@code
     * SocketException("Socket closed")}. A connect in progress throws {@code
     * SocketException("Socket closed")} once it returns.
     *
     * @throws UnixIOException if the kernel refuses to close the socket
     */
    @Override
    public void close() throws IOException {
        UnixSocket connected;
        Connects.Attempt inProgress;
        synchronized (stateLock) {
            closed = true;
            connected = socket;
            inProgress = connecting;
        }
        if (inProgress != null) {
            inProgress.giveUp();
        }
        if (connected != null) {
            connected.close();
        }
    }

    private void checkOpen() throws SocketException {
        if (isClosed()) {
            throw new SocketException(Descriptor.CLOSED);
        }
    }

    @Override
    public String toString() {
        UnixSocket connected = socket;
        if (connected == null) {
            return "UnixSocketAdapter[" + (closed ? "closed" : "unconnected") + ", for " + target + "]";
        }
        return "UnixSocketAdapter[" + connected.address() + (isClosed() ? ", closed]" : "]");
    }
}
