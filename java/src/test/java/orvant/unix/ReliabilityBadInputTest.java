package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.SocketException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Bad input, one table: every public method and every native entry point
 * given nulls, offsets and lengths out of range, huge lengths and timeouts,
 * descriptors that are closed, not sockets, or listening where a connection
 * is needed, names too long and unpaired surrogates. Each row names the
 * exception (and errno) or the result; none may crash the VM or leave a
 * socket open. The native entry points are called directly, with the
 * descriptors the Java side would never pass; their regions stay inside the
 * arrays, which the library leaves to its caller to check.
 */
class ReliabilityBadInputTest {
    private static final int EBADF = 9;
    private static final int EINVAL = 22;
    private static final int ENOTSOCK = 88;
    private static final int ENOTCONN = 107;
    private static final int ECONNREFUSED = 111;
    private static final int ENOENT = 2;
    private static final int EADDRINUSE = 98;
    private static final int MSG_DONTWAIT = 0x40;
    private static final String CLOSED = "Socket closed";
    private static final String TOO_LONG = "x".repeat(UnixSocketAddress.MAX_NAME_BYTES + 1);

    private static UnixServerSocket server;
    private static UnixSocket client;
    private static UnixSocket peer;
    private static UnixSocket closed;
    private static USInputStream closedIn;
    private static USOutputStream closedOut;
    private static UnixServerSocket closedServer;
    private static Path file;
    private static FileChannel fileChannel;
    private static int fileFd;
    private static int listeningFd;
    private static int connectedFd;

    @BeforeAll
    static void openFixture() throws IOException {
        server = UnixServerSocket.bind(UnixSocketAddress.abstractName("tarvel-bad-input-" + ProcessHandle.current().pid()));
        client = UnixSocket.connect(server.address());
        peer = server.accept();
        closed = UnixSocket.connect(server.address());
        server.accept().close();
        closedIn = closed.getInputStream();
        closedOut = closed.getOutputStream();
        closed.close();
        closedServer = UnixServerSocket.bind(UnixSocketAddress.abstractName("tarvel-bad-input-closed-" + ProcessHandle.current().pid()));
        closedServer.close();
        file = Files.createTempFile("tarvel-bad-input-", ".txt");
        Files.writeString(file, "a plain file");
        fileChannel = FileChannel.open(file, StandardOpenOption.READ);
        fileFd = numberOf(file);
        listeningFd = fieldDescriptor(server).fd();
        connectedFd = client.descriptor.fd();
    }

    @AfterAll
    static void closeFixture() throws IOException {
        client.close();
        peer.close();
        server.close();
        fileChannel.close();
        Files.deleteIfExists(file);
    }

    record Case(String name, Call call, Class<? extends Throwable> thrown, Object expected) {
        @Override
        public String toString() {
            return name;
        }
    }

    interface Call {
        Object run() throws Throwable;
    }

    /** Throws {@code type}; {@code expected} is the message (String) or the errno (Integer) or null for any. */
    private static Case throwing(String name, Class<? extends Throwable> type, Object expected, Call call) {
        return new Case(name, call, type, expected);
    }

    private static Case returning(String name, Object result, Call call) {
        return new Case(name, call, null, result);
    }

    static Stream<Case> cases() {
        byte[] ten = new byte[10];
        return Stream.of(
                // addresses
                throwing("path(null String)", NullPointerException.class, null, () -> UnixSocketAddress.path((String) null)),
                throwing("path(null Path)", NullPointerException.class, null, () -> UnixSocketAddress.path((Path) null)),
                throwing("path(empty)", IllegalArgumentException.class, null, () -> UnixSocketAddress.path("")),
                throwing("path(108 bytes)", IllegalArgumentException.class, null, () -> UnixSocketAddress.path(TOO_LONG)),
                throwing("abstractName(null)", NullPointerException.class, null, () -> UnixSocketAddress.abstractName(null)),
                throwing("abstractName(108 bytes)", IllegalArgumentException.class, null, () -> UnixSocketAddress.abstractName(TOO_LONG)),
                throwing("abstractName(36 unpaired surrogates = 108 bytes)", IllegalArgumentException.class, null,
                        () -> UnixSocketAddress.abstractName("\uDC00".repeat(36))),
                throwing("abstractName(54 U+0000 = 108 bytes)", IllegalArgumentException.class, null,
                        () -> UnixSocketAddress.abstractName("\0".repeat(54))),
                throwing("parse(null)", NullPointerException.class, null, () -> UnixSocketAddress.parse(null)),
                throwing("parse(empty)", IllegalArgumentException.class, null, () -> UnixSocketAddress.parse("")),
                throwing("parse(@ and 108 bytes)", IllegalArgumentException.class, null, () -> UnixSocketAddress.parse("@" + TOO_LONG)),
                throwing("path(an unpaired surrogate)", IllegalArgumentException.class, null,
                        () -> UnixSocketAddress.path("tarvel-\uD800")),
                returning("an unpaired surrogate names a reachable socket (native)", true,
                        ReliabilityBadInputTest::unpairedSurrogateRoundTrip),

                // server socket
                throwing("bind(null)", NullPointerException.class, null, () -> UnixServerSocket.bind(null)),
                throwing("bind(address, null options)", NullPointerException.class, null,
                        () -> UnixServerSocket.bind(server.address(), (BindOption[]) null)),
                throwing("bind(address, a null option)", NullPointerException.class, null,
                        () -> UnixServerSocket.bind(server.address(), (BindOption) null)),
                throwing("bind(a name in use)", UnixIOException.class, EADDRINUSE, () -> UnixServerSocket.bind(server.address())),
                throwing("bind(a plain file's path)", UnixIOException.class, EADDRINUSE, () -> UnixServerSocket.bind(UnixSocketAddress.path(file))),
                throwing("bind(a path in a missing directory)", UnixIOException.class, ENOENT,
                        () -> UnixServerSocket.bind(UnixSocketAddress.path("/nonexistent-tarvel-dir/s"))),
                throwing("accept() after close", SocketException.class, CLOSED, () -> closedServer.accept()),
                returning("close() after close", null, () -> {
                    closedServer.close();
                    return null;
                }),

                // connecting
                throwing("connect(null)", NullPointerException.class, null, () -> UnixSocket.connect(null)),
                throwing("connect(a missing path)", UnixIOException.class, ENOENT,
                        () -> UnixSocket.connect(UnixSocketAddress.path("/nonexistent-tarvel-dir/s"))),
                throwing("connect(a plain file)", UnixIOException.class, ECONNREFUSED, () -> UnixSocket.connect(UnixSocketAddress.path(file))),
                throwing("connect(an unbound abstract name)", UnixIOException.class, ECONNREFUSED,
                        () -> UnixSocket.connect(UnixSocketAddress.abstractName("tarvel-nobody-" + System.nanoTime()))),

                // timeouts
                throwing("setSoTimeout(-1)", IllegalArgumentException.class, null, () -> call(() -> client.setSoTimeout(-1))),
                throwing("setSoTimeout(MIN_VALUE)", IllegalArgumentException.class, null, () -> call(() -> client.setSoTimeout(Integer.MIN_VALUE))),
                returning("setSoTimeout(MAX_VALUE), then a read with data there returns at once", 5, () -> {
                    peer.setSoTimeout(Integer.MAX_VALUE);
                    client.getOutputStream().write(5);
                    int b = peer.getInputStream().read();
                    peer.setSoTimeout(0);
                    return b;
                }),

                // reads and writes: regions
                throwing("read(null, 0, 1)", NullPointerException.class, null, () -> peer.getInputStream().read(null, 0, 1)),
                throwing("read(buffer, -1, 1)", IndexOutOfBoundsException.class, null, () -> peer.getInputStream().read(ten, -1, 1)),
                throwing("read(buffer, 0, -1)", IndexOutOfBoundsException.class, null, () -> peer.getInputStream().read(ten, 0, -1)),
                throwing("read(buffer, 5, 6) past the end", IndexOutOfBoundsException.class, null, () -> peer.getInputStream().read(ten, 5, 6)),
                throwing("read(buffer, 0, MAX_VALUE)", IndexOutOfBoundsException.class, null,
                        () -> peer.getInputStream().read(ten, 0, Integer.MAX_VALUE)),
                throwing("read(buffer, MAX_VALUE, 1)", IndexOutOfBoundsException.class, null,
                        () -> peer.getInputStream().read(ten, Integer.MAX_VALUE, 1)),
                returning("read(buffer, 10, 0) at the very end", 0, () -> peer.getInputStream().read(ten, 10, 0)),
                throwing("write(null, 0, 1)", NullPointerException.class, null, () -> call(() -> client.getOutputStream().write(null, 0, 1))),
                throwing("write(buffer, -1, 1)", IndexOutOfBoundsException.class, null, () -> call(() -> client.getOutputStream().write(ten, -1, 1))),
                throwing("write(buffer, 1, MAX_VALUE)", IndexOutOfBoundsException.class, null,
                        () -> call(() -> client.getOutputStream().write(ten, 1, Integer.MAX_VALUE))),
                throwing("write(buffer, 11, 0)", IndexOutOfBoundsException.class, null, () -> call(() -> client.getOutputStream().write(ten, 11, 0))),
                throwing("write((byte[][]) null)", NullPointerException.class, null, () -> call(() -> client.getOutputStream().write((byte[][]) null))),
                throwing("write({array, null})", NullPointerException.class, "buffers[1] is null",
                        () -> call(() -> client.getOutputStream().write(new byte[][] {ten, null}))),
                returning("write({}) sends nothing", null, () -> call(() -> client.getOutputStream().write(new byte[0][]))),

                // a closed socket
                throwing("closed: getInputStream", SocketException.class, CLOSED, () -> closed.getInputStream()),
                throwing("closed: getOutputStream", SocketException.class, CLOSED, () -> closed.getOutputStream()),
                throwing("closed: read", SocketException.class, CLOSED, () -> closedIn.read()),
                throwing("closed: read(buffer)", SocketException.class, CLOSED, () -> closedIn.read(ten)),
                throwing("closed: read(buffer, 0, 0)", SocketException.class, CLOSED, () -> closedIn.read(ten, 0, 0)),
                throwing("closed: read(new byte[0])", SocketException.class, CLOSED, () -> closedIn.read(new byte[0])),
                throwing("closed: available", SocketException.class, CLOSED, () -> closedIn.available()),
                throwing("closed: write", SocketException.class, CLOSED, () -> call(() -> closedOut.write(ten))),
                throwing("closed: write(new byte[0])", SocketException.class, CLOSED, () -> call(() -> closedOut.write(new byte[0]))),
                throwing("closed: write(buffer, 10, 0)", SocketException.class, CLOSED, () -> call(() -> closedOut.write(ten, 10, 0))),
                throwing("closed: gathered write", SocketException.class, CLOSED, () -> call(() -> closedOut.write(new byte[][] {ten}))),
                throwing("closed: gathered write of empty arrays", SocketException.class, CLOSED,
                        () -> call(() -> closedOut.write(new byte[][] {{}, {}}))),
                throwing("closed: write(new byte[0][])", SocketException.class, CLOSED, () -> call(() -> closedOut.write(new byte[0][]))),
                throwing("closed: read(buffer, 11, 0) is a bad region first", IndexOutOfBoundsException.class, null,
                        () -> closedIn.read(ten, 11, 0)),
                throwing("closed: write({array, null}) is a null first", NullPointerException.class, "buffers[1] is null",
                        () -> call(() -> closedOut.write(new byte[][] {ten, null}))),
                throwing("closed: setSoTimeout", SocketException.class, CLOSED, () -> call(() -> closed.setSoTimeout(1))),
                throwing("closed: getSoTimeout", SocketException.class, CLOSED, () -> closed.getSoTimeout()),
                throwing("closed: setPassCredentials", SocketException.class, CLOSED, () -> call(() -> closed.setPassCredentials(true))),
                throwing("closed: sendCredentials", SocketException.class, CLOSED, () -> call(() -> closed.sendCredentials((byte) 1))),
                throwing("closed: receiveCredentials", SocketException.class, CLOSED, () -> closed.receiveCredentials()),
                throwing("closed: peerCredentials", SocketException.class, CLOSED, () -> closed.peerCredentials()),
                throwing("closed: requireSameUser", SocketException.class, CLOSED, () -> closed.requireSameUser()),
                throwing("closed: requirePeerUid", SocketException.class, CLOSED, () -> closed.requirePeerUid(0)),
                returning("closed: close again", null, () -> call(closed::close)),
                throwing("requirePeerUid(-1)", PeerRejectedException.class, null, () -> client.requirePeerUid(-1)),

                // native entry points: addresses
                throwing("native_bind(null)", NullPointerException.class, null, () -> nat(UnixServerSocket.class, "native_bind", null, false)),
                throwing("native_bind(108-byte path)", UnixIOException.class, EINVAL, () -> nat(UnixServerSocket.class, "native_bind", TOO_LONG, false)),
                throwing("native_bind(108-byte abstract name)", UnixIOException.class, EINVAL,
                        () -> nat(UnixServerSocket.class, "native_bind", TOO_LONG, true)),
                throwing("native_connect(null)", NullPointerException.class, null, () -> nat(UnixSocket.class, "native_connect", null, true)),
                throwing("native_connect(108-byte path)", UnixIOException.class, EINVAL, () -> nat(UnixSocket.class, "native_connect", TOO_LONG, false)),

                // native entry points: descriptors
                throwing("native_accept(-1)", UnixIOException.class, EBADF, () -> nat(UnixServerSocket.class, "native_accept", -1)),
                throwing("native_accept(a file)", UnixIOException.class, ENOTSOCK, () -> nat(UnixServerSocket.class, "native_accept", fileFd)),
                throwing("native_accept(a connected socket)", UnixIOException.class, EINVAL,
                        () -> nat(UnixServerSocket.class, "native_accept", connectedFd)),
                returning("native_close(0) does nothing", null, () -> nat(UnixSocket.class, "native_close", 0)),
                throwing("native_close(-1)", UnixIOException.class, EBADF, () -> nat(UnixSocket.class, "native_close", -1)),
                throwing("native_close(a file) leaves it open", UnixIOException.class, ENOTSOCK, () -> nat(UnixServerSocket.class, "native_close", fileFd)),
                throwing("native_set_pass_cred(-1)", UnixIOException.class, EBADF, () -> nat(UnixSocket.class, "native_set_pass_cred", -1, true)),
                throwing("native_set_pass_cred(a file)", UnixIOException.class, ENOTSOCK,
                        () -> nat(UnixSocket.class, "native_set_pass_cred", fileFd, true)),
                throwing("native_send_creds(-1)", UnixIOException.class, EBADF, () -> nat(UnixSocket.class, "native_send_creds", -1, (byte) 1)),
                throwing("native_send_creds(a file)", UnixIOException.class, ENOTSOCK,
                        () -> nat(UnixSocket.class, "native_send_creds", fileFd, (byte) 1)),
                throwing("native_send_creds(a listening socket)", UnixIOException.class, ENOTCONN,
                        () -> nat(UnixSocket.class, "native_send_creds", listeningFd, (byte) 1)),
                throwing("native_recv_creds(-1) leaves the array", UnixIOException.class, EBADF, () -> recvCredsInto(-1)),
                throwing("native_recv_creds(a file)", UnixIOException.class, ENOTSOCK, () -> recvCredsInto(fileFd)),
                throwing("native_recv_creds(a listening socket)", UnixIOException.class, EINVAL, () -> recvCredsInto(listeningFd)),
                throwing("native_recv_creds(null array)", NullPointerException.class, null,
                        () -> nat(UnixSocket.class, "native_recv_creds", connectedFd, null)),
                throwing("native_recv_creds(an array of one)", ArrayIndexOutOfBoundsException.class, null, () -> {
                    peer.setPassCredentials(true);
                    peer.sendCredentials((byte) 9);
                    client.setPassCredentials(true);
                    try {
                        return nat(UnixSocket.class, "native_recv_creds", connectedFd, new int[1]);
                    } finally {
                        client.setPassCredentials(false);
                    }
                }),
                returning("native_getPID(-1)", -1, () -> nat(UnixSocket.class, "native_getPID", -1)),
                returning("native_getUID(a file)", -1, () -> nat(UnixSocket.class, "native_getUID", fileFd)),
                returning("native_getGID(a number never opened)", -1, () -> nat(UnixSocket.class, "native_getGID", 999_999)),

                // native entry points: transfer
                throwing("native_recv(-1)", UnixIOException.class, EBADF, () -> recv(-1, ten, 0, 0)),
                throwing("native_recv(-1) with a long timeout does not wait", UnixIOException.class, EBADF,
                        () -> recv(-1, ten, MSG_DONTWAIT, Integer.MAX_VALUE)),
                throwing("native_recv(a number past 1023) waits with ppoll", UnixIOException.class, EBADF,
                        () -> recv(999_999, ten, MSG_DONTWAIT, 1000)),
                throwing("native_recv(null buffer)", NullPointerException.class, null, () -> recv(connectedFd, null, 0, 0)),
                throwing("native_recv(a file)", UnixIOException.class, ENOTSOCK, () -> recv(fileFd, ten, 0, 0)),
                throwing("native_recv(a listening socket)", UnixIOException.class, EINVAL, () -> recv(listeningFd, ten, 0, 0)),
                returning("native_recv with a negative timeout does not wait", -1, () -> recv(connectedFd, ten, MSG_DONTWAIT, -5)),
                returning("native_recv with the longest timeout and data there", 1, () -> {
                    peer.getOutputStream().write(1);
                    return recv(connectedFd, ten, MSG_DONTWAIT, Integer.MAX_VALUE);
                }),
                throwing("native_send(-1)", UnixIOException.class, EBADF, () -> send(-1, ten)),
                throwing("native_send(null buffer)", NullPointerException.class, null,
                        () -> nat(USOutputStream.class, "native_send", connectedFd, null, 0, 1)),
                throwing("native_send(a file)", UnixIOException.class, ENOTSOCK, () -> send(fileFd, ten)),
                throwing("native_send(a listening socket)", UnixIOException.class, ENOTCONN, () -> send(listeningFd, ten)),
                throwing("native_send(null arrays)", NullPointerException.class, null, () -> gathered(connectedFd, null)),
                throwing("native_send(-1, arrays)", UnixIOException.class, EBADF, () -> gathered(-1, new byte[][] {ten})),
                throwing("native_send(a file, arrays)", UnixIOException.class, ENOTSOCK, () -> gathered(fileFd, new byte[][] {ten})),
                throwing("native_send(a listening socket, arrays)", UnixIOException.class, ENOTCONN,
                        () -> gathered(listeningFd, new byte[][] {ten})),
                returning("native_send(arrays with a null) stops at the null", 3, () -> {
                    int sent = (int) gathered(connectedFd, new byte[][] {{1, 2, 3}, null, ten});
                    byte[] got = new byte[10];
                    assertEquals(3, peer.getInputStream().read(got));
                    return sent;
                }),
                returning("native_send(no arrays)", 0, () -> gathered(connectedFd, new byte[0][])));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void badInputGivesAClearExceptionAndLeavesNothingOpen(Case row) throws Throwable {
        int sockets = openSockets();
        Object result = null;
        Throwable caught = null;
        try {
            result = row.call.run();
        } catch (Throwable t) {
            caught = t;
        }
        Throwable thrown = caught;
        if (row.thrown == null) {
            if (thrown != null) {
                throw new AssertionError(row.name + ": threw instead of returning " + row.expected, thrown);
            }
            assertEquals(row.expected, result, row.name);
        } else {
            assertNotNull(thrown, () -> row.name + ": returned instead of throwing " + row.thrown.getSimpleName());
            assertEquals(row.thrown, thrown.getClass(), () -> row.name + ": " + thrown);
            assertNotNull(thrown.getMessage(), row.name + ": an exception with no message");
            if (row.expected instanceof Integer errno) {
                assertEquals(errno.intValue(), ((UnixIOException) thrown).errno(), () -> row.name + ": " + thrown.getMessage());
            } else if (row.expected instanceof String message) {
                assertEquals(message, thrown.getMessage(), row.name);
            }
        }
        assertEquals(sockets, openSockets(), () -> row.name + ": a socket was left open");
        // nothing here may touch the plain file or the connection
        assertTrue(fileChannel.isOpen());
        assertEquals(file.toRealPath(), Files.readSymbolicLink(Paths.get("/proc/self/fd/" + fileFd)), "the file lost its descriptor");
        ByteBuffer content = ByteBuffer.allocate(64);
        assertEquals("a plain file".length(), fileChannel.read(content, 0));
        assertTrue(Files.exists(Paths.get("/proc/self/fd/0")), "descriptor 0 was closed");
        client.getOutputStream().write(77);
        assertEquals(77, peer.getInputStream().read(), "the connection no longer carries bytes");
    }

    /** The address type refuses such a name; the library given one directly still binds, connects and carries bytes. */
    private static boolean unpairedSurrogateRoundTrip() throws Throwable {
        String name = "tarvel-\uD800-" + ProcessHandle.current().pid();
        int server = (int) nat(UnixServerSocket.class, "native_bind", name, true);
        try {
            int client = (int) nat(UnixSocket.class, "native_connect", name, true);
            int peer = (int) nat(UnixServerSocket.class, "native_accept", server);
            try (UnixSocket c = new UnixSocket(null, client); UnixSocket p = new UnixSocket(null, peer)) {
                c.getOutputStream().write(new byte[] {1, 2});
                byte[] two = new byte[2];
                assertEquals(2, p.getInputStream().read(two));
                assertArrayEquals(new byte[] {1, 2}, two);
                return true;
            }
        } finally {
            nat(UnixServerSocket.class, "native_close", server);
        }
    }

    private static Object recvCredsInto(int fd) throws Throwable {
        int[] ids = {-5, -6, -7};
        try {
            return nat(UnixSocket.class, "native_recv_creds", fd, ids);
        } finally {
            assertArrayEquals(new int[] {-5, -6, -7}, ids, "a failed receive changed the credentials array");
        }
    }

    private static Object recv(int fd, byte[] buffer, int flags, int timeoutMicros) throws Throwable {
        return nat(USInputStream.class, "native_recv", fd, buffer, 0, buffer == null ? 1 : buffer.length, flags, timeoutMicros);
    }

    private static Object send(int fd, byte[] buffer) throws Throwable {
        return nat(USOutputStream.class, "native_send", fd, buffer, 0, buffer.length);
    }

    private static Object gathered(int fd, byte[][] buffers) throws Throwable {
        Method method = USOutputStream.class.getDeclaredMethod("native_send", int.class, byte[][].class);
        return invoke(method, fd, buffers);
    }

    /** Calls a private native method by name, picking the overload by argument count. */
    private static Object nat(Class<?> type, String name, Object... arguments) throws Throwable {
        for (Method method : type.getDeclaredMethods()) {
            if (method.getName().equals(name) && method.getParameterCount() == arguments.length
                    && !(arguments.length == 2 && method.getParameterTypes()[1] == byte[][].class)) {
                return invoke(method, arguments);
            }
        }
        throw new NoSuchMethodException(type.getSimpleName() + "." + name);
    }

    private static Object invoke(Method method, Object... arguments) throws Throwable {
        method.setAccessible(true);
        try {
            return method.invoke(null, arguments);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    interface Action {
        void run() throws Throwable;
    }

    private static Object call(Action action) throws Throwable {
        action.run();
        return null;
    }

    private static Descriptor fieldDescriptor(UnixServerSocket socket) {
        try {
            var field = UnixServerSocket.class.getDeclaredField("descriptor");
            field.setAccessible(true);
            return (Descriptor) field.get(socket);
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(e);
        }
    }

    private static int numberOf(Path target) throws IOException {
        Path real = target.toRealPath();
        try (Stream<Path> entries = Files.list(Paths.get("/proc/self/fd"))) {
            for (Path entry : entries.toList()) {
                try {
                    if (Files.readSymbolicLink(entry).equals(real)) {
                        return Integer.parseInt(entry.getFileName().toString());
                    }
                } catch (IOException ignored) {
                    // gone while listed
                }
            }
        }
        fail("no descriptor for " + target);
        return -1;
    }

    private static int openSockets() throws IOException {
        int count = 0;
        try (Stream<Path> entries = Files.list(Paths.get("/proc/self/fd"))) {
            for (Path entry : entries.toList()) {
                try {
                    if (Files.readSymbolicLink(entry).toString().startsWith("socket:")) {
                        count++;
                    }
                } catch (IOException ignored) {
                    // gone while listed
                }
            }
        }
        return count;
    }
}
