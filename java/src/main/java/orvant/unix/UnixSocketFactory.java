package orvant.unix;

import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketException;
import java.util.Objects;

import javax.net.SocketFactory;

/**
 * A {@link SocketFactory} whose sockets connect to one Unix-domain socket,
 * whatever host and port the client asks for: the way into the JDBC drivers
 * and HTTP clients that take a socket factory.
 *
 * <pre>{@code
 * jdbc:postgresql://localhost/postgres?socketFactory=orvant.unix.UnixSocketFactory&socketFactoryArg=/run/postgresql/.s.PGSQL.5432
 * new OkHttpClient.Builder().socketFactory(new UnixSocketFactory("/run/app.sock")).build()
 * }</pre>
 *
 * <p>The address is a path, or {@code @name} for Linux's abstract namespace
 * (the notation of {@link UnixSocketAddress#parse}). The constructor without
 * one, for clients that take only a class name, reads it from the system
 * property {@value #ADDRESS_PROPERTY} at each {@code createSocket}.
 *
 * <p>{@link #createSocket()} returns an unconnected {@link UnixSocketAdapter}:
 * its {@code connect} goes to this factory's address whatever {@code
 * InetSocketAddress} it is given. The other {@code createSocket} methods
 * return it connected, the host, port and local address they are given
 * unused. See {@link UnixSocketAdapter} for what the socket does with TCP's
 * options, its timeouts and its errors, and how to reach the {@code
 * UnixSocket} behind it.
 */
public final class UnixSocketFactory extends SocketFactory {
    /** The system property that names the socket for {@link #UnixSocketFactory()}. */
    public static final String ADDRESS_PROPERTY = "orvant.unix.socket";

    /** Null: read {@link #ADDRESS_PROPERTY} at each createSocket. */
    private final UnixSocketAddress address;

    /**
     * A factory for the socket that the system property {@value #ADDRESS_PROPERTY}
     * names, read at each {@code createSocket}.
     */
    public UnixSocketFactory() {
        this.address = null;
    }

    /**
     * A factory for the socket at {@code address}: a path, or {@code @name}
     * for the abstract namespace. Null is {@link #UnixSocketFactory()}: the
     * PostgreSQL driver passes null when its URL has no {@code socketFactoryArg}.
     *
     * @param address the address, or null for the system property
     * @throws IllegalArgumentException if the address is empty or too long
     */
    public UnixSocketFactory(String address) {
        this.address = address == null ? null : parse(address, "");
    }

    /**
     * A factory for the socket at {@code address}.
     *
     * @param address the address
     */
    public UnixSocketFactory(UnixSocketAddress address) {
        this.address = Objects.requireNonNull(address, "address");
    }

    /**
     * Returns an unconnected socket for this factory's address.
     *
     * @return the socket, a {@link UnixSocketAdapter}
     * @throws SocketException if the system property {@value #ADDRESS_PROPERTY}
     *         is needed and is not set or not an address
     */
    @Override
    public UnixSocketAdapter createSocket() throws SocketException {
        return new UnixSocketAdapter(address());
    }

    /**
     * Returns a socket connected to this factory's address; {@code host} and {@code port} are not used.
     *
     * @return the connected socket
     * @throws IOException as {@link UnixSocketAdapter#connect(java.net.SocketAddress, int)} does
     */
    @Override
    public Socket createSocket(String host, int port) throws IOException {
        return connected();
    }

    /**
     * Returns a socket connected to this factory's address; the arguments are not used.
     *
     * @return the connected socket
     * @throws IOException as {@link UnixSocketAdapter#connect(java.net.SocketAddress, int)} does
     */
    @Override
    public Socket createSocket(String host, int port, InetAddress localHost, int localPort) throws IOException {
        return connected();
    }

    /**
     * Returns a socket connected to this factory's address; the arguments are not used.
     *
     * @return the connected socket
     * @throws IOException as {@link UnixSocketAdapter#connect(java.net.SocketAddress, int)} does
     */
    @Override
    public Socket createSocket(InetAddress host, int port) throws IOException {
        return connected();
    }

    /**
     * Returns a socket connected to this factory's address; the arguments are not used.
     *
     * @return the connected socket
     * @throws IOException as {@link UnixSocketAdapter#connect(java.net.SocketAddress, int)} does
     */
    @Override
    public Socket createSocket(InetAddress address, int port, InetAddress localAddress, int localPort)
            throws IOException {
        return connected();
    }

    private Socket connected() throws IOException {
        UnixSocketAdapter socket = createSocket();
        try {
            socket.connect(socket.target());
            return socket;
        } catch (IOException | RuntimeException e) {
            socket.close();
            throw e;
        }
    }

    private UnixSocketAddress address() throws SocketException {
        if (address != null) {
            return address;
        }
        String text = System.getProperty(ADDRESS_PROPERTY);
        if (text == null) {
            throw new SocketException("the system property " + ADDRESS_PROPERTY
                    + " is not set; it names the socket that UnixSocketFactory() connects to");
        }
        try {
            return parse(text, " (system property " + ADDRESS_PROPERTY + ")");
        } catch (IllegalArgumentException e) {
            SocketException malformed = new SocketException(e.getMessage());
            malformed.initCause(e);
            throw malformed;
        }
    }

    private static UnixSocketAddress parse(String text, String origin) {
        try {
            return UnixSocketAddress.parse(text);
        } catch (IllegalArgumentException e) {
            throw new IllegalArgumentException(
                    "not a Unix socket address: \"" + text + "\"" + origin + ": " + e.getMessage(), e);
        }
    }

    @Override
    public String toString() {
        return "UnixSocketFactory[" + (address != null ? address : "-D" + ADDRESS_PROPERTY) + "]";
    }
}
