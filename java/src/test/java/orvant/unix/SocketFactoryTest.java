package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.ECONNREFUSED;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.ascii;
import static orvant.unix.TestSupport.assertSocketClosed;
import static orvant.unix.TestSupport.inBackground;
import static orvant.unix.TestSupport.openDescriptors;
import static orvant.unix.TestSupport.uniqueAbstractName;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketAddress;
import java.net.SocketException;
import java.net.SocketOption;
import java.net.SocketTimeoutException;
import java.net.StandardSocketOptions;
import java.net.UnixDomainSocketAddress;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.stream.Stream;

import javax.net.SocketFactory;

import jdk.net.ExtendedSocketOptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** UnixSocketFactory and the java.net.Socket it makes, as the drivers and clients that take one use them. */
class SocketFactoryTest {
    @TempDir
    Path dir;

    /** A listening server and the factory for it. */
    private record Server(UnixServerSocket listener, UnixSocketFactory factory) implements AutoCloseable {
        static Server at(UnixSocketAddress address) throws IOException {
            return new Server(UnixServerSocket.bind(address), new UnixSocketFactory(address));
        }

        /** Accepts one connection and checks that bytes flow both ways between it and {@code socket}. */
        void assertConnectedTo(Socket socket) throws IOException {
            try (UnixSocket peer = listener.accept()) {
                socket.getOutputStream().write(ascii("ping"));
                assertArrayEquals(ascii("ping"), peer.getInputStream().readNBytes(4));
                peer.getOutputStream().write(ascii("pong"));
                assertArrayEquals(ascii("pong"), socket.getInputStream().readNBytes(4));
            }
        }

        @Override
        public void close() throws IOException {
            listener.close();
        }
    }

    static Stream<Arguments> addressForms() {
        return Stream.of(
                Arguments.of("a path string", (FactoryForm) address -> new UnixSocketFactory(address.toString())),
                Arguments.of("an abstract name string", (FactoryForm) address -> new UnixSocketFactory(address.toString())),
                Arguments.of("a UnixSocketAddress", (FactoryForm) UnixSocketFactory::new));
    }

    interface FactoryForm {
        UnixSocketFactory make(UnixSocketAddress address);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("addressForms")
    void theFactoryConnectsToItsAddress(String form, FactoryForm factoryForm) throws Exception {
        UnixSocketAddress address = form.contains("abstract") ? uniqueAbstractName() : UnixSocketAddress.path(dir.resolve("s"));
        try (Server server = Server.at(address); Socket socket = factoryForm.make(address).createSocket()) {
            socket.connect(new InetSocketAddress("localhost", 5432), 10_000);
            server.assertConnectedTo(socket);
            assertEquals(address, socket.getRemoteSocketAddress());
        }
    }

    static Stream<String> malformedAddresses() {
        return Stream.of("", "/" + "a".repeat(UnixSocketAddress.MAX_NAME_BYTES), "@" + "b".repeat(UnixSocketAddress.MAX_NAME_BYTES + 1));
    }

    @ParameterizedTest(name = "\"{0}\"")
    @MethodSource("malformedAddresses")
    void aMalformedAddressIsRefusedByTheConstructorNamingIt(String address) {
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> new UnixSocketFactory(address));
        assertTrue(e.getMessage().contains("\"" + address + "\""), e.getMessage());
    }

    /** The form for clients that take only a class name: the property is read at each createSocket. */
    @Test
    void withoutAnAddressTheSystemPropertyNamesTheSocket() throws Exception {
        String before = System.getProperty(UnixSocketFactory.ADDRESS_PROPERTY);
        UnixSocketAddress first = uniqueAbstractName();
        UnixSocketAddress second = UnixSocketAddress.path(dir.resolve("second.sock"));
        try (Server one = Server.at(first); Server two = Server.at(second)) {
            for (SocketFactory factory : List.of(new UnixSocketFactory(), new UnixSocketFactory((String) null))) {
                System.clearProperty(UnixSocketFactory.ADDRESS_PROPERTY);
                SocketException missing = assertThrows(SocketException.class, factory::createSocket);
                assertTrue(missing.getMessage().contains(UnixSocketFactory.ADDRESS_PROPERTY), missing.getMessage());

                System.setProperty(UnixSocketFactory.ADDRESS_PROPERTY, "");
                SocketException malformed = assertThrows(SocketException.class, factory::createSocket);
                assertTrue(malformed.getMessage().contains(UnixSocketFactory.ADDRESS_PROPERTY), malformed.getMessage());
                assertInstanceOf(IllegalArgumentException.class, malformed.getCause());

                System.setProperty(UnixSocketFactory.ADDRESS_PROPERTY, first.toString());
                try (Socket socket = factory.createSocket("db.example", 5432)) {
                    one.assertConnectedTo(socket);
                }
                System.setProperty(UnixSocketFactory.ADDRESS_PROPERTY, second.toString());
                try (Socket socket = factory.createSocket()) {
                    socket.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), 80));
                    two.assertConnectedTo(socket);
                }
            }
        } finally {
            if (before == null) {
                System.clearProperty(UnixSocketFactory.ADDRESS_PROPERTY);
            } else {
                System.setProperty(UnixSocketFactory.ADDRESS_PROPERTY, before);
            }
        }
    }

    /** How a factory's overloads are called: each returns the socket connected, whatever host it is given. */
    interface Create {
        Socket on(SocketFactory factory) throws IOException;
    }

    static Stream<Arguments> connectedOverloads() {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        return Stream.of(
                Arguments.of("(String, int)", (Create) f -> f.createSocket("db.example", 5432)),
                Arguments.of("(String, int, InetAddress, int)", (Create) f -> f.createSocket("db.example", 5432, loopback, 0)),
                Arguments.of("(InetAddress, int)", (Create) f -> f.createSocket(loopback, 5432)),
                Arguments.of("(InetAddress, int, InetAddress, int)", (Create) f -> f.createSocket(loopback, 5432, loopback, 0)));
    }

    @ParameterizedTest(name = "createSocket{0}")
    @MethodSource("connectedOverloads")
    void theOtherOverloadsReturnTheSocketConnected(String overload, Create create) throws Exception {
        try (Server server = Server.at(uniqueAbstractName()); Socket socket = create.on(server.factory())) {
            assertTrue(socket.isConnected());
            server.assertConnectedTo(socket);
        }
    }

    static Stream<Arguments> endpoints() {
        return Stream.of(
                Arguments.of("a resolved InetSocketAddress", new InetSocketAddress(InetAddress.getLoopbackAddress(), 5432), true),
                Arguments.of("an unresolved InetSocketAddress", InetSocketAddress.createUnresolved("db.example", 5432), true),
                Arguments.of("a UnixSocketAddress", null, false),
                Arguments.of("a UnixDomainSocketAddress", null, false));
    }

    /** Any InetSocketAddress goes to the factory's address; a Unix-domain address goes where it says. */
    @ParameterizedTest(name = "{0}, timeout {3}")
    @MethodSource("endpointsWithTimeouts")
    void connectGoesToTheFactorysAddressUnlessGivenAUnixOne(String kind, SocketAddress given, boolean toFactory, int timeout)
            throws Exception {
        Path otherPath = dir.resolve("other.sock");
        SocketAddress endpoint = given != null ? given
                : kind.contains("Domain") ? UnixDomainSocketAddress.of(otherPath) : UnixSocketAddress.path(otherPath);
        try (Server factorys = Server.at(uniqueAbstractName()); Server other = Server.at(UnixSocketAddress.path(otherPath));
                Socket socket = factorys.factory().createSocket()) {
            socket.connect(endpoint, timeout);
            (toFactory ? factorys : other).assertConnectedTo(socket);
            assertEquals((toFactory ? factorys : other).listener().address(), socket.getRemoteSocketAddress());
        }
    }

    static Stream<Arguments> endpointsWithTimeouts() {
        return endpoints().flatMap(a -> Stream.of(0, 10_000).map(t -> Arguments.of(a.get()[0], a.get()[1], a.get()[2], t)));
    }

    @Test
    void beforeTheConnectTheSocketIsUnconnectedAndSaysSo() throws Exception {
        try (Socket socket = new UnixSocketFactory(uniqueAbstractName()).createSocket()) {
            assertFalse(socket.isConnected());
            assertFalse(socket.isBound());
            assertFalse(socket.isClosed());
            assertNull(socket.getRemoteSocketAddress());
            assertNull(socket.getLocalSocketAddress());
            assertNull(socket.getInetAddress());
            assertEquals(0, socket.getPort());
            assertEquals(-1, socket.getLocalPort());
            assertTrue(socket.getLocalAddress().isAnyLocalAddress());
            for (Executable call : List.<Executable>of(socket::getInputStream, socket::getOutputStream,
                    ((UnixSocketAdapter) socket)::unixSocket)) {
                assertEquals("Socket is not connected", assertThrows(SocketException.class, call).getMessage());
            }
        }
    }

    @Test
    void aConnectedSocketShowsItsUnixSocketAndHarmlessTcpValues() throws Exception {
        UnixSocketAddress address = UnixSocketAddress.path(dir.resolve("s"));
        try (Server server = Server.at(address); UnixSocketAdapter socket = server.factory().createSocket()) {
            socket.connect(new InetSocketAddress("localhost", 5432));
            assertTrue(socket.isConnected());
            assertTrue(socket.isBound());
            assertEquals(address, socket.getRemoteSocketAddress());
            assertEquals(address, socket.getLocalSocketAddress());
            assertEquals(InetAddress.getLoopbackAddress(), socket.getInetAddress());
            assertEquals(InetAddress.getLoopbackAddress(), socket.getLocalAddress());
            assertEquals(0, socket.getPort());
            assertEquals(-1, socket.getLocalPort());
            assertNull(socket.getChannel());
            assertTrue(socket.toString().contains(address.toString()), socket.toString());

            UnixSocket behind = socket.unixSocket();
            assertSame(behind.getInputStream(), socket.getInputStream());
            assertSame(behind.getOutputStream(), socket.getOutputStream());
            Credentials serverEnd = behind.peerCredentials();
            assertEquals(ProcessHandle.current().pid(), serverEnd.pid(), "the server is this process");
            assertEquals(serverEnd, behind.requireSameUser());
            server.assertConnectedTo(socket);
        }
    }

    /** A TCP option as a driver sets it, and what its getter must answer after. */
    private record TcpOption(String name, Setter set, Getter get, Object answer) {
        interface Setter {
            void apply(Socket socket) throws IOException;
        }

        interface Getter {
            Object read(Socket socket) throws IOException;
        }

        @Override
        public String toString() {
            return name;
        }
    }

    /** What getOption answers for each option that setOption accepts. */
    private static Map<SocketOption<?>, Object> optionAnswers() {
        return Map.of(
                StandardSocketOptions.TCP_NODELAY, true, StandardSocketOptions.SO_KEEPALIVE, false,
                StandardSocketOptions.SO_LINGER, -1, StandardSocketOptions.IP_TOS, 0,
                StandardSocketOptions.SO_RCVBUF, systemDefault("rmem_default"),
                StandardSocketOptions.SO_SNDBUF, systemDefault("wmem_default"),
                StandardSocketOptions.SO_REUSEADDR, false, ExtendedSocketOptions.TCP_KEEPIDLE, 0,
                ExtendedSocketOptions.TCP_KEEPINTERVAL, 0, ExtendedSocketOptions.TCP_KEEPCOUNT, 0);
    }

    /** The buffer size that the kernel gives a new socket. */
    private static int systemDefault(String name) {
        try {
            return Integer.parseInt(java.nio.file.Files.readString(Path.of("/proc/sys/net/core", name)).trim());
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    private static List<TcpOption> tcpOptions() {
        List<TcpOption> options = new ArrayList<>(List.of(
                new TcpOption("TcpNoDelay", s -> s.setTcpNoDelay(false), Socket::getTcpNoDelay, true),
                new TcpOption("KeepAlive", s -> s.setKeepAlive(true), Socket::getKeepAlive, false),
                new TcpOption("SoLinger", s -> s.setSoLinger(true, 5), Socket::getSoLinger, -1),
                new TcpOption("TrafficClass", s -> s.setTrafficClass(0x10), Socket::getTrafficClass, 0),
                new TcpOption("ReceiveBufferSize", s -> s.setReceiveBufferSize(1 << 20), Socket::getReceiveBufferSize,
                        systemDefault("rmem_default")),
                new TcpOption("SendBufferSize", s -> s.setSendBufferSize(1 << 20), Socket::getSendBufferSize,
                        systemDefault("wmem_default")),
                new TcpOption("ReuseAddress", s -> s.setReuseAddress(true), Socket::getReuseAddress, false),
                new TcpOption("OOBInline", s -> s.setOOBInline(true), Socket::getOOBInline, false),
                new TcpOption("PerformancePreferences", s -> s.setPerformancePreferences(1, 2, 3), s -> null, null)));
        optionAnswers().forEach((option, answer) -> options.add(new TcpOption("setOption(" + option + ")",
                s -> setAny(s, option, answer instanceof Boolean b ? !b : 30), s -> s.getOption(option), answer)));
        return options;
    }

    @SuppressWarnings("unchecked")
    private static <T> void setAny(Socket socket, SocketOption<T> option, Object value) throws IOException {
        socket.setOption(option, (T) value);
    }

    /**
     * Drivers set options before they connect; the TCP ones are accepted and
     * change nothing, and a read timeout set before the connect holds after it.
     */
    @Test
    void optionsSetBeforeTheConnectAreAcceptedAndTheTimeoutHolds() throws Exception {
        try (Server server = Server.at(uniqueAbstractName()); Socket socket = server.factory().createSocket()) {
            socket.setSoTimeout(250);
            for (TcpOption option : tcpOptions()) {
                option.set().apply(socket);
                assertEquals(option.answer(), option.get().read(socket), option.name());
            }
            socket.connect(new InetSocketAddress("localhost", 5432), 10_000);
            try (UnixSocket peer = server.listener().accept()) {
                assertEquals(250, socket.getSoTimeout());
                assertEquals(250, ((UnixSocketAdapter) socket).unixSocket().getSoTimeout());
                assertThrows(SocketTimeoutException.class, () -> socket.getInputStream().read());
                for (TcpOption option : tcpOptions()) {
                    option.set().apply(socket);
                    assertEquals(option.answer(), option.get().read(socket), option.name());
                }
                peer.getOutputStream().write(7);
                assertEquals(7, socket.getInputStream().read(), "still usable after the timeout");
            }
            assertEquals(optionAnswers().keySet(), socket.supportedOptions(), "supportedOptions() lists what setOption accepts");
        }
    }

    @Test
    void optionsItDoesNotKnowAndBadValuesAreRefused() throws Exception {
        try (Socket socket = new UnixSocketFactory(uniqueAbstractName()).createSocket()) {
            for (SocketOption<?> unknown : List.of(StandardSocketOptions.SO_BROADCAST, StandardSocketOptions.SO_REUSEPORT)) {
                assertFalse(socket.supportedOptions().contains(unknown));
                assertThrows(UnsupportedOperationException.class, () -> socket.getOption(unknown));
                assertThrows(UnsupportedOperationException.class, () -> setAny(socket, unknown, true));
            }
            assertThrows(IllegalArgumentException.class, () -> socket.setOption(StandardSocketOptions.SO_SNDBUF, null));
            assertThrows(NullPointerException.class, () -> socket.getOption(null));
            assertThrows(IllegalArgumentException.class, () -> socket.setSoTimeout(-1));
            assertThrows(IllegalArgumentException.class, () -> socket.setSoLinger(true, -1));
            assertThrows(IllegalArgumentException.class, () -> socket.setTrafficClass(256));
            assertThrows(IllegalArgumentException.class, () -> socket.setSendBufferSize(0));
            assertThrows(IllegalArgumentException.class, () -> socket.setReceiveBufferSize(0));
        }
    }

    /**
     * OkHttp's idle health check and the PostgreSQL driver's notification poll:
     * a 1 ms timeout, a read with nothing queued, the old timeout back.
     */
    @Test
    void aOneMillisecondReadOnAnIdleSocketTimesOutAndLeavesItUsable() throws Exception {
        try (Server server = Server.at(uniqueAbstractName()); Socket socket = server.factory().createSocket("localhost", 80);
                UnixSocket peer = server.listener().accept()) {
            for (int round = 0; round < 3; round++) {
                int before = socket.getSoTimeout();
                socket.setSoTimeout(1);
                assertThrows(SocketTimeoutException.class, () -> socket.getInputStream().read(new byte[16]));
                socket.setSoTimeout(before);
                assertFalse(socket.isClosed());
                assertFalse(socket.isInputShutdown());
                assertFalse(socket.isOutputShutdown());
                peer.getOutputStream().write(round);
                assertEquals(round, socket.getInputStream().read());
            }
        }
    }

    /**
     * Half-close as a TCP socket's: after shutdownInput reads give end of
     * stream while writes go on; after shutdownOutput writes throw while
     * reads go on, and the peer reads end of stream where the kernel's
     * half-close is at hand (JDK 24 and later), else only at the close.
     */
    @Test
    void shutdownOfOneDirectionLeavesTheOtherWorking() throws Exception {
        try (Server server = Server.at(uniqueAbstractName()); Socket socket = server.factory().createSocket("localhost", 80);
                UnixSocket peer = server.listener().accept()) {
            peer.getOutputStream().write(new byte[] {1, 2, 3});
            socket.shutdownInput();
            socket.shutdownInput();  // again: nothing more happens
            assertTrue(socket.isInputShutdown());
            assertFalse(socket.isOutputShutdown());
            assertEquals(-1, socket.getInputStream().read());
            assertEquals(-1, socket.getInputStream().read(new byte[8]));
            assertEquals(0, socket.getInputStream().available());
            socket.getOutputStream().write(7);
            assertEquals(7, peer.getInputStream().read());

            socket.shutdownOutput();
            assertTrue(socket.isOutputShutdown());
            SocketException refused = assertThrows(SocketException.class, () -> socket.getOutputStream().write(8));
            assertEquals("Socket output is shutdown", refused.getMessage());
            assertThrows(SocketException.class, () -> ((UnixSocketAdapter) socket).unixSocket().getOutputStream().write(new byte[][] {{9}}));
            peer.setSoTimeout(200);
            assertEquals(-1, peer.getInputStream().read(), "the peer reads end of stream");
            assertFalse(socket.isClosed());
        }
        Socket unconnected = new UnixSocketFactory(uniqueAbstractName()).createSocket();
        assertEquals("Socket is not connected", assertThrows(SocketException.class, unconnected::shutdownOutput).getMessage());
    }

    /** OkHttp's timeouts and cancel close the socket from another thread to end a blocked read. */
    @Test
    void closeFromAnotherThreadWakesABlockedRead() throws Exception {
        try (Server server = Server.at(uniqueAbstractName()); Socket socket = server.factory().createSocket("localhost", 80);
                UnixSocket peer = server.listener().accept()) {
            CompletableFuture<Integer> read = inBackground(() -> socket.getInputStream().read());
            Thread.sleep(200);  // let it block; a close that comes first must give the same answer
            socket.close();
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                try {
                    assertEquals(-1, read.get());
                } catch (java.util.concurrent.ExecutionException e) {
                    assertInstanceOf(SocketException.class, e.getCause());
                    assertEquals("Socket closed", e.getCause().getMessage());
                }
            });
            assertTrue(socket.isClosed());
            assertTrue(((UnixSocketAdapter) socket).unixSocket().isClosed());
            assertEquals(-1, peer.getInputStream().read(), "the peer reads end of stream");
        }
    }

    static Stream<Arguments> closedCalls() {
        return Stream.of(
                Arguments.of("getInputStream", (Call) Socket::getInputStream),
                Arguments.of("getOutputStream", (Call) Socket::getOutputStream),
                Arguments.of("read", (Call) s -> s.getInputStream().read()),
                Arguments.of("setSoTimeout", (Call) s -> s.setSoTimeout(5)),
                Arguments.of("getSoTimeout", (Call) Socket::getSoTimeout),
                Arguments.of("setTcpNoDelay", (Call) s -> s.setTcpNoDelay(true)),
                Arguments.of("getSendBufferSize", (Call) Socket::getSendBufferSize),
                Arguments.of("setOption", (Call) s -> s.setOption(StandardSocketOptions.TCP_NODELAY, true)),
                Arguments.of("getOption", (Call) s -> s.getOption(ExtendedSocketOptions.TCP_KEEPIDLE)),
                Arguments.of("connect", (Call) s -> s.connect(new InetSocketAddress("localhost", 80))));
    }

    interface Call {
        void on(Socket socket) throws IOException;
    }

    /** Closed through the socket or through a stream: every call says "Socket closed", and the state stays. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("closedCalls")
    void afterTheCloseEveryCallSaysSocketClosed(String name, Call call) throws Exception {
        try (Server server = Server.at(uniqueAbstractName())) {
            for (boolean throughStream : new boolean[] {false, true}) {
                Socket socket = server.factory().createSocket("localhost", 80);
                java.io.OutputStream output = socket.getOutputStream();
                Closer closer = throughStream ? output::close : socket::close;
                closer.close();
                closer.close();
                assertTrue(socket.isClosed());
                assertTrue(socket.isConnected(), "closing does not clear the connection state");
                assertSocketClosed(() -> call.on(socket));
            }
            Socket neverConnected = server.factory().createSocket();
            neverConnected.close();
            assertTrue(neverConnected.isClosed());
            assertFalse(neverConnected.isConnected());
            assertSocketClosed(() -> call.on(neverConnected));
        }
    }

    interface Closer {
        void close() throws IOException;
    }

    @Test
    void aSecondConnectAndBadArgumentsAreRefused() throws Exception {
        try (Server server = Server.at(uniqueAbstractName()); Socket socket = server.factory().createSocket()) {
            InetSocketAddress any = new InetSocketAddress("localhost", 80);
            assertThrows(IllegalArgumentException.class, () -> socket.connect(null));
            assertThrows(IllegalArgumentException.class, () -> socket.connect(any, -1));
            assertThrows(IllegalArgumentException.class, () -> socket.connect(new SocketAddress() {
                private static final long serialVersionUID = 1L;
            }));
            assertThrows(SocketException.class, () -> socket.bind(any));
            socket.bind(null);
            socket.connect(any);
            assertEquals("Already connected", assertThrows(SocketException.class, () -> socket.connect(any)).getMessage());
            server.assertConnectedTo(socket);
        }
    }

    static Stream<Arguments> refusedConnects() {
        return Stream.of(
                Arguments.of("no socket file", ENOENT, "No such file or directory", (Place) dir ->
                        UnixSocketAddress.path(dir.resolve("none.sock"))),
                Arguments.of("an abstract name nobody bound", ECONNREFUSED, "Connection refused", (Place) dir ->
                        uniqueAbstractName()),
                Arguments.of("a socket file nobody listens on", ECONNREFUSED, "Connection refused", (Place) dir -> {
                    UnixSocketAddress stale = UnixSocketAddress.path(dir.resolve("stale.sock"));
                    UnixServerSocket.bind(stale).close();  // the file stays
                    return stale;
                }));
    }

    interface Place {
        UnixSocketAddress in(Path dir) throws IOException;
    }

    /** What a java.net.Socket user catches, with the kernel's errno and text as the cause; the socket is closed after. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedConnects")
    void aRefusedConnectIsAConnectExceptionNamingTheAddress(String what, int errno, String text, Place place) throws Exception {
        UnixSocketAddress address = place.in(dir);
        for (int timeout : new int[] {0, 10_000}) {
            Socket socket = new UnixSocketFactory(address).createSocket();
            ConnectException e = assertThrows(ConnectException.class,
                    () -> socket.connect(new InetSocketAddress("localhost", 5432), timeout));
            assertEquals("connect to " + address + ": " + text, e.getMessage());
            UnixIOException cause = assertInstanceOf(UnixIOException.class, e.getCause());
            assertEquals(errno, cause.errno());
            assertEquals(e.getMessage(), cause.getMessage());
            assertTrue(socket.isClosed(), "a failed connect leaves the socket closed");
            assertFalse(socket.isConnected());
        }
        assertThrows(ConnectException.class, () -> new UnixSocketFactory(address).createSocket("localhost", 5432));
    }

    /**
     * A connect waits while the server's listen queue is full. A timed
     * connect gives up on time and leaves the kernel with it: however many
     * give up against the stalled server, no thread and no descriptor stays
     * behind, and when the server makes room, no abandoned attempt takes it.
     */
    @Test
    void timedConnectsToAFullListenQueueTimeOutAndLeaveNothingBehind() throws Exception {
        UnixSocketAddress address = uniqueAbstractName();
        UnixSocketFactory factory = new UnixSocketFactory(address);
        List<Socket> queued = new ArrayList<>();
        try (UnixServerSocket server = UnixServerSocket.bind(address)) {
            long descriptors = openDescriptors();
            int busyBefore = VirtualThreadFixtures.busyConnectThreads();
            SocketTimeoutException timedOut = assertTimeoutPreemptively(ofSeconds(30), () -> {
                while (true) {
                    Socket socket = factory.createSocket();
                    try {
                        socket.connect(new InetSocketAddress("localhost", 5432), 200);
                    } catch (SocketTimeoutException e) {
                        assertTrue(socket.isClosed());
                        return e;
                    }
                    queued.add(socket);
                    assertTrue(queued.size() <= 64, "the listen queue never filled");
                }
            });
            assertEquals("connect to " + address + " timed out after 200 ms", timedOut.getMessage());
            // A pool that retries the stalled server: every attempt times out, none leaves anything behind.
            for (int retry = 0; retry < 50; retry++) {
                Socket socket = factory.createSocket();
                assertThrows(SocketTimeoutException.class, () -> socket.connect(new InetSocketAddress("localhost", 5432), 20));
                assertTrue(socket.isClosed());
            }
            assertEquals(busyBefore, VirtualThreadFixtures.busyConnectThreads(), "threads waiting for the stalled server");
            assertEquals(descriptors + queued.size(), openDescriptors(), "descriptors beside the queued connections");
            for (Socket socket : queued) {
                server.accept().close();
                socket.close();
            }
            // The room goes to the next connect, not to an abandoned one.
            try (Socket socket = factory.createSocket()) {
                socket.connect(new InetSocketAddress("localhost", 5432), 1_000);
                socket.getOutputStream().write(42);
                try (UnixSocket accepted = server.accept()) {
                    assertEquals(42, accepted.getInputStream().read(), "the connection accepted is the last connect's");
                }
            }
        }
    }

    @Test
    void aUnixSocketAddressIsASerializableSocketAddress() throws Exception {
        for (UnixSocketAddress address : List.of(UnixSocketAddress.path("/run/app.sock"), UnixSocketAddress.abstractName("app"))) {
            SocketAddress general = address;
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
                out.writeObject(general);
            }
            try (ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(bytes.toByteArray()))) {
                assertEquals(address, in.readObject());
            }
        }
    }
}
