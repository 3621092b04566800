package orvant.unix;

import static orvant.unix.TestSupport.EADDRINUSE;
import static orvant.unix.TestSupport.ECONNREFUSED;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.descriptorOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Bad input, one table: every public method given nulls, offsets and lengths
 * out of range, huge lengths and timeouts, names too long and unpaired
 * surrogates, and a closed socket given bad input too. Each row names the
 * exception (and errno) or the result; none may crash the VM or leave a
 * socket open. What the native entry points do with descriptors the Java side
 * never passes is the C++ harness's table; that every call of a closed socket
 * says "Socket closed" is LifecycleTest's.
 */
class ReliabilityBadInputTest {
    private static final String TOO_LONG = "x".repeat(UnixSocketAddress.MAX_NAME_BYTES + 1);

    private static UnixServerSocket server;
    private static UnixSocket client;
    private static UnixSocket peer;
    private static UnixSocket closed;
    private static USInputStream closedIn;
    private static USOutputStream closedOut;
    private static Path file;
    private static FileChannel fileChannel;
    private static int fileFd;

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
        file = Files.createTempFile("tarvel-bad-input-", ".txt");
        Files.writeString(file, "a plain file");
        fileChannel = FileChannel.open(file, StandardOpenOption.READ);
        fileFd = descriptorOf(file);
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

                // a closed socket: bad input is refused first
                throwing("closed: read(buffer, 11, 0) is a bad region first", IndexOutOfBoundsException.class, null,
                        () -> closedIn.read(ten, 11, 0)),
                throwing("closed: write({array, null}) is a null first", NullPointerException.class, "buffers[1] is null",
                        () -> call(() -> closedOut.write(new byte[][] {ten, null}))),

                // credentials
                throwing("requirePeerUid(-1)", PeerRejectedException.class, null, () -> client.requirePeerUid(-1)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void badInputGivesAClearExceptionAndLeavesNothingOpen(Case row) throws Throwable {
        int sockets = TestSupport.openSockets();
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
        assertEquals(sockets, TestSupport.openSockets(), () -> row.name + ": a socket was left open");
        // nothing here may touch the plain file or the connection
        assertTrue(fileChannel.isOpen());
        assertEquals(file.toRealPath(), TestSupport.targetOf(fileFd), "the file lost its descriptor");
        ByteBuffer content = ByteBuffer.allocate(64);
        assertEquals("a plain file".length(), fileChannel.read(content, 0));
        assertNotNull(TestSupport.targetOf(0), "descriptor 0 was closed");
        client.getOutputStream().write(77);
        assertEquals(77, peer.getInputStream().read(), "the connection no longer carries bytes");
    }

    interface Action {
        void run() throws Throwable;
    }

    private static Object call(Action action) throws Throwable {
        action.run();
        return null;
    }
}
