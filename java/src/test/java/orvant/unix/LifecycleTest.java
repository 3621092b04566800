package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.EADDRINUSE;
import static orvant.unix.TestSupport.ECONNREFUSED;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.assertSocketClosed;
import static orvant.unix.TestSupport.assertUnixError;
import static orvant.unix.TestSupport.fd;
import static orvant.unix.TestSupport.identity;
import static orvant.unix.TestSupport.inBackground;
import static orvant.unix.TestSupport.isSocket;
import static orvant.unix.TestSupport.nothingQueued;
import static orvant.unix.TestSupport.openDescriptors;
import static orvant.unix.TestSupport.readToEnd;
import static orvant.unix.TestSupport.contains;
import static orvant.unix.TestSupport.descriptors;
import static orvant.unix.TestSupport.kernelSocketTable;
import static orvant.unix.TestSupport.uniqueAbstractName;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutionException;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import orvant.unix.TestSupport.Connection;
import orvant.unix.TestSupport.NamedUse;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Binding, listening, accepting, connecting and closing, and what the kernel says when it refuses. */
class LifecycleTest {
    @TempDir
    Path dir;

    @ParameterizedTest(name = "abstract={0}")
    @ValueSource(booleans = {false, true})
    void bindAcceptConnectAndClose(boolean isAbstract) throws Exception {
        UnixSocketAddress address = isAbstract ? uniqueAbstractName() : UnixSocketAddress.path(dir.resolve("server.sock"));
        UnixServerSocket server = UnixServerSocket.bind(address);
        UnixSocket client = UnixSocket.connect(address);
        UnixSocket peer = server.accept();
        assertEquals(address, server.address());
        assertEquals(address, client.address());
        assertEquals(address, peer.address());
        assertConnected(client, peer);

        client.close();
        assertTrue(client.isClosed());
        assertEquals(-1, peer.getInputStream().read(), "the peer reads end of stream");
        peer.close();
        server.close();
        assertTrue(server.isClosed());
        // A closed abstract name is gone; a path's socket file stays, with nobody listening.
        assertUnixError(ECONNREFUSED, "connect to " + address + ": Connection refused", () -> UnixSocket.connect(address));
        assertEquals(!isAbstract, Files.exists(dir.resolve("server.sock"), LinkOption.NOFOLLOW_LINKS));
    }

    /** Something the kernel refuses at an address, made in a fresh temporary directory. */
    interface Refused {
        void attempt(UnixSocketAddress address) throws Throwable;
    }

    /** An address for a case, in the case's temporary directory. */
    interface Place {
        UnixSocketAddress in(Path dir) throws Exception;
    }

    static Stream<Arguments> refusals() {
        Refused connect = UnixSocket::connect;
        Refused bind = UnixServerSocket::bind;
        Refused bindTwice = address -> {
            try (UnixServerSocket first = UnixServerSocket.bind(address)) {
                UnixServerSocket.bind(address);
            }
        };
        return Stream.of(
                Arguments.of("connect to a path with no file", ENOENT, "No such file or directory",
                        (Place) dir -> UnixSocketAddress.path(dir.resolve("none.sock")), "connect to", connect),
                Arguments.of("connect into a missing directory", ENOENT, "No such file or directory",
                        (Place) dir -> UnixSocketAddress.path(dir.resolve("missing/x.sock")), "connect to", connect),
                Arguments.of("bind into a missing directory", ENOENT, "No such file or directory",
                        (Place) dir -> UnixSocketAddress.path(dir.resolve("missing/x.sock")), "bind to", bind),
                Arguments.of("connect to an abstract name nobody bound", ECONNREFUSED, "Connection refused",
                        (Place) dir -> uniqueAbstractName(), "connect to", connect),
                Arguments.of("connect to a socket file nobody listens on", ECONNREFUSED, "Connection refused",
                        (Place) dir -> staleSocket(dir.resolve("stale.sock")), "connect to", connect),
                Arguments.of("connect to a regular file", ECONNREFUSED, "Connection refused",
                        (Place) dir -> UnixSocketAddress.path(Files.writeString(dir.resolve("f"), "x")), "connect to", connect),
                Arguments.of("bind an abstract name in use", EADDRINUSE, "Address already in use",
                        (Place) dir -> uniqueAbstractName(), "bind to", bindTwice),
                Arguments.of("bind a path a live server holds", EADDRINUSE, "Address already in use",
                        (Place) dir -> UnixSocketAddress.path(dir.resolve("live.sock")), "bind to", bindTwice),
                Arguments.of("bind over a regular file", EADDRINUSE, "Address already in use",
                        (Place) dir -> UnixSocketAddress.path(Files.writeString(dir.resolve("f"), "x")), "bind to", bind));
    }

    /** The kernel's errno and text, after what was done and the address it was done to. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusals")
    void theKernelsRefusalArrivesWithItsErrnoTextAndAddress(String label, int errno, String text, Place place,
                                                           String action, Refused refused) throws Exception {
        UnixSocketAddress address = place.in(dir);
        assertUnixError(errno, action + " " + address + ": " + text, () -> refused.attempt(address));
    }

    /** A socket file left behind by a server that has closed. */
    static UnixSocketAddress staleSocket(Path file) throws IOException {
        UnixSocketAddress address = UnixSocketAddress.path(file);
        UnixServerSocket.bind(address).close();
        assertTrue(isSocket(file), "a plain close leaves the socket file");
        return address;
    }

    @Test
    void bindingOverAStaleSocketFileFailsAndLeavesTheFileAlone() throws Exception {
        Path file = dir.resolve("stale.sock");
        UnixSocketAddress address = staleSocket(file);
        Map<String, Object> before = identity(file);
        assertUnixError(EADDRINUSE, "bind to " + address + ": Address already in use", () -> UnixServerSocket.bind(address));
        assertEquals(before, identity(file));
    }

    /** Through the socket or a stream taken before the close; the one list of these calls. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("orvant.unix.TestSupport#everyUseOfASocket")
    void everyUseAfterCloseGetsSocketClosed(NamedUse use) throws Exception {
        try (Connection c = Connection.open()) {
            UnixSocket socket = c.client();
            USInputStream in = socket.getInputStream();
            USOutputStream out = socket.getOutputStream();
            socket.close();
            assertSocketClosed(() -> use.use().on(socket, in, out));
            assertTrue(socket.isClosed());
            assertEquals(c.server().address(), socket.address());
            assertDoesNotThrow(socket::close);
        }
    }

    @Test
    void acceptAfterCloseGetsSocketClosed() throws Exception {
        UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName());
        server.close();
        assertSocketClosed(server::accept);
        assertTrue(server.isClosed());
        assertDoesNotThrow(server::close);
    }

    /** The kernel gives the next file the lowest free number, often the one just closed. */
    @Test
    void aClosedSocketNeverUsesItsOldNumberAgain() throws Throwable {
        try (Connection old = Connection.open()) {
            int number = fd(old.client());
            USOutputStream staleOut = old.client().getOutputStream();
            USInputStream staleIn = old.client().getInputStream();
            old.client().close();
            try (UnixSocket fresh = UnixSocket.connect(old.server().address()); UnixSocket freshPeer = old.server().accept()) {
                assumeTrue(fd(fresh) == number, "the kernel handed out another number");
                freshPeer.getOutputStream().write(7);
                assertSocketClosed(() -> staleOut.write(new byte[] {1, 2, 3}));
                assertSocketClosed(staleIn::read);
                assertTrue(nothingQueued(freshPeer), "nothing went out on the new socket");
                assertEquals(7, fresh.getInputStream().read(), "nor was its byte taken");
            }
        }
    }

    /** A second native close would fail with EBADF, or close a number already given to another file. */
    @Test
    void concurrentClosesCloseOnceAndNeverFail() throws Exception {
        long before = openDescriptors();
        for (int round = 0; round < 100; round++) {
            Connection c = Connection.open();
            CyclicBarrier start = new CyclicBarrier(9);
            List<CompletableFuture<Void>> closes = new ArrayList<>();
            for (int i = 0; i < 8; i++) {
                AutoCloseable target = i % 3 == 0 ? c.server() : i % 3 == 1 ? c.client() : c.peer();
                closes.add(inBackground(() -> {
                    start.await();
                    target.close();
                    return null;
                }));
            }
            start.await();
            for (CompletableFuture<Void> close : closes) {
                close.get();
            }
            c.close();
            assertTrue(c.server().isClosed() && c.client().isClosed() && c.peer().isClosed());
        }
        assertEquals(before, openDescriptors());
    }

    /** The accepted connections stay, and the abstract name is free again at once. */
    @Test
    void closingTheServerLeavesItsConnectionsOpen() throws Exception {
        try (Connection c = Connection.open()) {
            c.server().close();
            assertConnected(c.client(), c.peer());
            try (Connection again = Connection.open(c.server().address())) {
                assertConnected(again.client(), again.peer());
            }
        }
    }

    @Test
    void nullArgumentsAreRefusedBeforeAnySocketIsMade() throws Throwable {
        UnixSocketAddress address = uniqueAbstractName();
        assertThrows(NullPointerException.class, () -> UnixServerSocket.bind(null));
        assertThrows(NullPointerException.class, () -> UnixServerSocket.bind(address, (BindOption[]) null));
        assertThrows(NullPointerException.class, () -> UnixServerSocket.bind(address, BindOption.DELETE_ON_CLOSE, null));
        assertThrows(NullPointerException.class, () -> UnixSocket.connect(null));
        assertUnixError(ECONNREFUSED, "connect to " + address + ": Connection refused", () -> UnixSocket.connect(address));
    }

    /** What is at the path before a bind with REPLACE_STALE_SOCKET; the result keeps anything to close. */
    interface Existing {
        AutoCloseable create(Path path) throws IOException;
    }

    private static final String NOT_A_SOCKET = ", not a socket, and only a socket file is ever replaced";
    private static final String FULL_QUEUE = ": something listens on it and its queue of connections is full";

    /** What is at the path, and why REPLACE_STALE_SOCKET leaves it there (null: it binds). */
    static Stream<Arguments> existingFiles() {
        return Stream.of(
                Arguments.of("nothing", null, (Existing) path -> null),
                Arguments.of("a stale socket", null, (Existing) path -> {
                    staleSocket(path);
                    return null;
                }),
                Arguments.of("a live server's socket",
                        "the kernel's table of sockets (/proc/net/unix) lists a socket bound to it",
                        (Existing) path -> UnixServerSocket.bind(UnixSocketAddress.path(path))),
                // Bound through a link to its directory, the server shows in the table under the other name.
                Arguments.of("a live server's socket that the table does not show",
                        "a connect to it was accepted: something listens on it",
                        (Existing) path -> UnixServerSocket.bind(UnixSocketAddress.path(throughLinkedDirectory(path)))),
                Arguments.of("a live server's socket with a full queue that the table does not show",
                        "a connect to it still waited after 500 ms" + FULL_QUEUE,
                        (Existing) path -> fullQueue(UnixServerSocket.bind(UnixSocketAddress.path(throughLinkedDirectory(path))))),
                Arguments.of("a regular file", "it is a regular file" + NOT_A_SOCKET, (Existing) path -> {
                    Files.writeString(path, "keep me");
                    return null;
                }),
                Arguments.of("a directory", "it is a directory" + NOT_A_SOCKET, (Existing) path -> {
                    Files.createDirectory(path);
                    return null;
                }),
                Arguments.of("a link to a stale socket", "it is a symbolic link" + NOT_A_SOCKET, (Existing) path -> {
                    staleSocket(path.resolveSibling("target.sock"));
                    Files.createSymbolicLink(path, path.resolveSibling("target.sock"));
                    return null;
                }),
                Arguments.of("a dangling link", "it is a symbolic link" + NOT_A_SOCKET, (Existing) path -> {
                    Files.createSymbolicLink(path, path.resolveSibling("nowhere"));
                    return null;
                }));
    }

    /** The same file as {@code path}, named through a link to its directory. */
    private static Path throughLinkedDirectory(Path path) throws IOException {
        Path link = Files.createSymbolicLink(path.resolveSibling("linked"), path.getParent());
        return link.resolve(path.getFileName());
    }

    /** The server with more connections waiting than its backlog: the next connect blocks. */
    private static AutoCloseable fullQueue(UnixServerSocket server) throws IOException {
        List<UnixSocket> queued = new ArrayList<>();
        for (int i = 0; i <= UnixServerSocket.DEFAULT_BACKLOG; i++) {
            queued.add(UnixSocket.connect(server.address()));
        }
        return () -> {
            for (UnixSocket socket : queued) {
                socket.close();
            }
            server.close();
        };
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("existingFiles")
    void replaceStaleSocketRemovesOnlyAStaleSocket(String label, String notReplaced, Existing existing) throws Exception {
        Path path = dir.resolve("app.sock");
        UnixSocketAddress address = UnixSocketAddress.path(path);
        Path linkTarget = path.resolveSibling("target.sock");
        try (AutoCloseable keep = existing.create(path)) {
            Map<String, Object> before = identityIfAny(path);
            Map<String, Object> targetBefore = identityIfAny(linkTarget);
            if (notReplaced == null) {
                try (UnixServerSocket server = UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET);
                     UnixSocket client = UnixSocket.connect(address); UnixSocket peer = server.accept()) {
                    assertConnected(client, peer);
                }
                return;
            }
            UnixIOException inUse = assertUnixError(EADDRINUSE, "bind to " + address + ": Address already in use",
                    () -> UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET));
            assertNotReplacedBecause(path + " was not replaced: " + notReplaced, inUse);
            if (notReplaced.startsWith("a connect")) {
                // A check that connects holds the file by a second link meanwhile, which touches its ctime.
                assertEquals(withoutCtime(before), withoutCtime(identityIfAny(path)), "left untouched");
            } else {
                assertEquals(before, identityIfAny(path), "left untouched, not even moved");
            }
            assertEquals(targetBefore, identityIfAny(linkTarget), "a link's target too");
            assertNull(assertUnixError(EADDRINUSE, "bind to " + address + ": Address already in use",
                    () -> UnixServerSocket.bind(address)).getCause(),
                    "without the option nothing was checked, and nothing is said");
            if (keep instanceof UnixServerSocket live) {
                try (UnixSocket client = UnixSocket.connect(address); UnixSocket peer = live.accept()) {
                    assertFalse(peer.isClosed(), "the live server still accepts");
                }
            }
        }
    }

    private static Map<String, Object> withoutCtime(Map<String, Object> identity) {
        Map<String, Object> rest = new java.util.HashMap<>(identity);
        rest.remove("ctime");
        return rest;
    }

    private static void assertNotReplacedBecause(String message, UnixIOException inUse) {
        Throwable cause = inUse.getCause();
        assertTrue(cause != null && cause.getClass() == IOException.class, "the cause is a plain IOException: " + cause);
        assertEquals(message, cause.getMessage());
    }

    /**
     * An unprivileged user's bind over a stale file it may not remove: the
     * kernel's EADDRINUSE as ever, the reason as its cause, the file left.
     */
    @ParameterizedTest(name = "{0}")
    @EnumSource(UnremovableStaleFile.class)
    void replaceStaleSocketSaysWhyItMayNotRemoveAFile(UnremovableStaleFile unremovable) throws Exception {
        Path socket = unremovable.prepare(dir);
        Map<String, Object> before = identity(socket);
        assertEquals(String.join("\n", "errno 98", "bind to " + socket + ": Address already in use",
                socket + " was not replaced: " + unremovable.reason(socket), ""),
                UnremovableStaleFile.runAsNobody(BindReplacingStale.class, socket.toString()));
        assertEquals(before, identity(socket), "left untouched");
        try (Stream<Path> entries = Files.list(socket.getParent())) {
            assertEquals(List.of(socket), entries.collect(Collectors.toList()), "nothing left beside the socket file");
        }
    }

    /** Binds the path with REPLACE_STALE_SOCKET and prints "bound", or the errno, the message and the cause's message. */
    static final class BindReplacingStale {
        public static void main(String[] args) throws IOException {
            try {
                UnixServerSocket.bind(UnixSocketAddress.path(args[0]), BindOption.REPLACE_STALE_SOCKET).close();
                System.out.println("bound");
            } catch (UnixIOException e) {
                System.out.println("errno " + e.errno());
                System.out.println(e.getMessage());
                System.out.println(e.getCause() == null ? "no cause" : e.getCause().getMessage());
            }
        }
    }

    private static Map<String, Object> identityIfAny(Path path) throws IOException {
        return Files.exists(path, LinkOption.NOFOLLOW_LINKS) ? identity(path) : null;
    }

    /**
     * A live server that accepts nothing has a full queue, and a connect to it
     * blocks: the check for a stale socket must not wait for it, nor leave a
     * thread or a socket behind, however often it is tried.
     */
    @Test
    void replaceStaleSocketNeverWaitsForABusyServerNorLeavesAnythingBehind() throws Exception {
        Path path = dir.resolve("busy.sock");
        UnixSocketAddress address = UnixSocketAddress.path(path);
        List<UnixSocket> queued = new ArrayList<>();
        try (UnixServerSocket busy = UnixServerSocket.bind(address)) {
            // The kernel blocks a connect once more than the backlog wait.
            for (int i = 0; i <= UnixServerSocket.DEFAULT_BACKLOG; i++) {
                queued.add(UnixSocket.connect(address));
            }
            Map<String, Object> before = identity(path);
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                Set<Thread> threadsBefore = Thread.getAllStackTraces().keySet();
                Set<Integer> descriptorsBefore = descriptors().keySet();
                for (int attempt = 0; attempt < 20; attempt++) {
                    assertUnixError(EADDRINUSE, "bind to " + address + ": Address already in use",
                            () -> UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET));
                }
                Set<Thread> newThreads = new HashSet<>(Thread.getAllStackTraces().keySet());
                newThreads.removeAll(threadsBefore);
                assertEquals(Set.of(), newThreads, "threads left behind");
                Set<Integer> newDescriptors = new HashSet<>(descriptors().keySet());
                newDescriptors.removeAll(descriptorsBefore);
                assertEquals(Set.of(), newDescriptors, "descriptors left behind");
            });
            assertEquals(before, identity(path), "the live server's socket stays");
        } finally {
            for (UnixSocket socket : queued) {
                socket.close();
            }
        }
    }

    /** Lines as the kernel writes them: the inode padded to five places, the name as it was bound. */
    static final String SOCKET_TABLE = String.join("\n",
            "Num       RefCount Protocol Flags    Type St Inode Path",
            "0000000000000000: 00000002 00000000 00010000 0001 01   123 /run/app.sock",
            "0000000000000000: 00000002 00000000 00000000 0002 01 45678 /run/dgram.sock",
            "0000000000000000: 00000003 00000000 00000000 0001 03 45679",
            "0000000000000000: 00000002 00000000 00010000 0001 01 45680 @/run/abstract.sock",
            "0000000000000000: 00000002 00000000 00010000 0001 01 45681 relative.sock",
            "0000000000000000: 00000002 00000000 00010000 0001 01 45682 /run/with space.sock",
            "0000000000000000: 00000002 00000000 00010000 0001 01 45683 /run//sub/./../odd.sock",
            "");

    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource({
        "/run/app.sock,           true",
        "/run//app.sock,          true",
        "/run/./x/../app.sock,    true",
        "/run/dgram.sock,         true",
        "/run/with space.sock,    true",
        "/run/odd.sock,           true",
        "/run/abstract.sock,      false",
        "/run/relative.sock,      false",
        "/relative.sock,          false",
        "/run/app.soc,            false",
        "/run/app.sock.old,       false",
        "/run/with,               false",
    })
    void theKernelsTableShowsASocketBoundToTheAbsolutePath(String path, boolean listed) {
        assertEquals(listed, SocketTable.listsSocketAt(path, SOCKET_TABLE.getBytes(StandardCharsets.UTF_8)));
    }

    /**
     * socat serves one connection and ends: a check that connected would be
     * that connection. The kernel's table shows the live socket without one.
     */
    @Test
    void replaceStaleSocketLeavesAOneShotServerItsOneConnection() throws Exception {
        Path path = dir.resolve("one-shot.sock");
        UnixSocketAddress address = UnixSocketAddress.path(path);
        Process socat = new ProcessBuilder("socat", "UNIX-LISTEN:" + path, "SYSTEM:echo alive").redirectErrorStream(true).start();
        try {
            assertTimeoutPreemptively(ofSeconds(10), () -> {
                while (!contains(kernelSocketTable(), TestSupport.ascii(" " + path + "\n"))) {
                    Thread.sleep(10);
                }
                assertUnixError(EADDRINUSE, "bind to " + address + ": Address already in use",
                        () -> UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET));
                try (UnixSocket client = connectOnceListening(address)) {
                    assertEquals("alive\n", new String(readToEnd(client.getInputStream(), 100), StandardCharsets.US_ASCII));
                }
            });
        } finally {
            socat.destroy();
            socat.waitFor();
        }
    }

    /** Connects, waiting out the moment between a server's bind and its listen. */
    private static UnixSocket connectOnceListening(UnixSocketAddress address) throws Exception {
        while (true) {
            try {
                return UnixSocket.connect(address);
            } catch (UnixIOException e) {
                if (e.errno() != ECONNREFUSED) {
                    throw e;
                }
                Thread.sleep(10);
            }
        }
    }

    /** Servers that replace one stale file at the same moment: one binds and is reachable, the other gets EADDRINUSE. */
    @Test
    void twoServersReplacingOneStaleFileAtOnceEndWithOneBound() throws Exception {
        Path path = dir.resolve("race.sock");
        UnixSocketAddress address = staleSocket(path);
        for (int round = 0; round < 300; round++) {
            CyclicBarrier start = new CyclicBarrier(2);
            List<CompletableFuture<UnixServerSocket>> binds = new ArrayList<>();
            for (int i = 0; i < 2; i++) {
                binds.add(inBackground(() -> {
                    start.await();
                    return UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET);
                }));
            }
            List<UnixServerSocket> bound = new ArrayList<>();
            List<Throwable> failed = new ArrayList<>();
            for (CompletableFuture<UnixServerSocket> bind : binds) {
                try {
                    bound.add(bind.get());
                } catch (ExecutionException e) {
                    failed.add(e.getCause());
                }
            }
            try {
                assertEquals(1, bound.size(), "round " + round + ": servers bound; failures " + failed);
                assertTrue(failed.get(0) instanceof UnixIOException e && e.errno() == EADDRINUSE, failed.toString());
                UnixServerSocket winner = bound.get(0);
                assertTimeoutPreemptively(ofSeconds(10), () -> {
                    try (UnixSocket client = UnixSocket.connect(address); UnixSocket peer = winner.accept()) {
                        assertConnected(client, peer);
                    }
                }, "round " + round + ": the server that bound is reachable at the path");
            } finally {
                for (UnixServerSocket server : bound) {
                    server.close();  // leaves its file: stale for the next round
                }
            }
        }
        try (Stream<Path> entries = Files.list(dir)) {
            assertEquals(List.of(path), entries.collect(Collectors.toList()), "nothing left beside the socket file");
        }
    }

    /** The same race between two processes, each released at one moment of the shared monotonic clock. */
    @Test
    void twoProcessesReplacingOneStaleFileAtOnceEndWithOneBound() throws Exception {
        Path path = dir.resolve("race.sock");
        staleSocket(path);
        List<Process> servers = new ArrayList<>();
        try {
            for (String name : List.of("first", "second")) {
                servers.add(TestSupport.childJvm(RacingServer.class, path.toString(), name)
                        .redirectError(ProcessBuilder.Redirect.INHERIT).start());
            }
            List<java.io.BufferedReader> replies = new ArrayList<>();
            for (Process server : servers) {
                replies.add(new java.io.BufferedReader(new java.io.InputStreamReader(server.getInputStream(), StandardCharsets.US_ASCII)));
            }
            assertTimeoutPreemptively(ofSeconds(120), () -> {
                for (java.io.BufferedReader reply : replies) {
                    assertEquals("ready", reply.readLine());
                }
                for (int round = 0; round < 100; round++) {
                    long at = System.nanoTime() + 30_000_000;
                    for (Process server : servers) {
                        tell(server, "bind " + at);
                    }
                    List<String> outcomes = List.of(replies.get(0).readLine(), replies.get(1).readLine());
                    assertEquals(1, outcomes.stream().filter("bound"::equals).count(), "round " + round + ": " + outcomes);
                    assertTrue(outcomes.contains("errno " + EADDRINUSE), "round " + round + ": " + outcomes);
                    int winner = outcomes.get(0).equals("bound") ? 0 : 1;
                    try (UnixSocket client = UnixSocket.connect(UnixSocketAddress.path(path))) {
                        assertEquals(winner == 0 ? "first" : "second",
                                new String(readToEnd(client.getInputStream(), 100), StandardCharsets.US_ASCII),
                                "round " + round + ": the server that bound answers at the path");
                    }
                    for (int i = 0; i < 2; i++) {
                        tell(servers.get(i), "close");
                        assertEquals("closed after " + (i == winner ? 1 : 0) + " connections", replies.get(i).readLine(),
                                "round " + round + ": no connection but ours, not even the other's stale check");
                    }
                }
            });
        } finally {
            for (Process server : servers) {
                server.destroy();
                server.waitFor();
            }
        }
    }

    private static void tell(Process server, String command) throws IOException {
        server.getOutputStream().write((command + "\n").getBytes(StandardCharsets.US_ASCII));
        server.getOutputStream().flush();
    }

    /**
     * A server in a child JVM. At "bind T" it waits for the moment T of
     * System.nanoTime (one monotonic clock for every process), binds with
     * REPLACE_STALE_SOCKET and prints "bound" or "errno N"; once bound it
     * writes its name to every connection. "close" closes it, leaving its
     * file, and says how many connections it accepted.
     */
    static final class RacingServer {
        public static void main(String[] args) throws Exception {
            UnixSocketAddress address = UnixSocketAddress.path(args[0]);
            byte[] name = args[1].getBytes(StandardCharsets.US_ASCII);
            UnixServerSocket.bind(uniqueAbstractName()).close();  // the library and the classes loaded before the race
            System.out.println("ready");
            java.io.BufferedReader commands = new java.io.BufferedReader(new java.io.InputStreamReader(System.in, StandardCharsets.US_ASCII));
            UnixServerSocket server = null;
            java.util.concurrent.atomic.AtomicInteger accepted = new java.util.concurrent.atomic.AtomicInteger();
            for (String line = commands.readLine(); line != null; line = commands.readLine()) {
                if (line.startsWith("bind ")) {
                    long at = Long.parseLong(line.substring("bind ".length()));
                    while (System.nanoTime() < at) {
                        Thread.onSpinWait();
                    }
                    try {
                        server = UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET);
                        UnixServerSocket listening = server;
                        Thread answer = new Thread(() -> {
                            while (true) {
                                try (UnixSocket peer = listening.accept()) {
                                    accepted.incrementAndGet();
                                    peer.getOutputStream().write(name);
                                } catch (IOException e) {
                                    if (listening.isClosed()) {
                                        return;
                                    }
                                }
                            }
                        });
                        answer.setDaemon(true);
                        answer.start();
                        System.out.println("bound");
                    } catch (UnixIOException e) {
                        System.out.println("errno " + e.errno());
                    } catch (IOException | RuntimeException e) {
                        System.out.println("failed " + e);
                    }
                } else if (line.equals("close")) {
                    if (server != null) {
                        server.close();
                        server = null;
                    }
                    System.out.println("closed after " + accepted.getAndSet(0) + " connections");
                }
            }
        }
    }

    /** What happens to the path while a server with DELETE_ON_CLOSE runs; true if its file should go at close. */
    interface WhileRunning {
        AutoCloseable change(Path path) throws IOException;
    }

    static Stream<Arguments> changesWhileRunning() {
        return Stream.of(
                Arguments.of("nothing: the file is ours", true, (WhileRunning) path -> null),
                Arguments.of("another server's socket took its place", false, (WhileRunning) path -> {
                    Files.delete(path);
                    return UnixServerSocket.bind(UnixSocketAddress.path(path));
                }),
                Arguments.of("a regular file took its place", false, (WhileRunning) path -> {
                    Files.delete(path);
                    Files.writeString(path, "keep me");
                    return null;
                }),
                Arguments.of("the file was removed", false, (WhileRunning) path -> {
                    Files.delete(path);
                    return null;
                }));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("changesWhileRunning")
    void deleteOnCloseRemovesOnlyItsOwnSocket(String label, boolean deleted, WhileRunning change) throws Exception {
        Path path = dir.resolve("app.sock");
        UnixSocketAddress address = UnixSocketAddress.path(path);
        UnixServerSocket server = UnixServerSocket.bind(address, BindOption.DELETE_ON_CLOSE);
        try (AutoCloseable other = change.change(path)) {
            Map<String, Object> before = identityIfAny(path);
            server.close();
            if (deleted) {
                assertFalse(Files.exists(path, LinkOption.NOFOLLOW_LINKS));
                return;
            }
            assertEquals(before, identityIfAny(path));
            if (other instanceof UnixServerSocket replacement) {
                try (UnixSocket client = UnixSocket.connect(address); UnixSocket peer = replacement.accept()) {
                    assertConnected(client, peer);
                }
            }
        }
    }

    @Test
    void bothOptionsTogetherReplaceAStaleFileAndRemoveTheirOwn() throws Exception {
        Path path = dir.resolve("app.sock");
        UnixSocketAddress address = staleSocket(path);
        UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET, BindOption.DELETE_ON_CLOSE).close();
        assertFalse(Files.exists(path, LinkOption.NOFOLLOW_LINKS));
    }

    /** Each failure must close the socket made for it: a leak of one descriptor a call shows as thousands. */
    @Test
    void failedConnectsAndBindsLeakNoDescriptor() throws Throwable {
        Path stale = dir.resolve("stale.sock");
        staleSocket(stale);
        UnixSocketAddress missing = UnixSocketAddress.path(dir.resolve("none.sock"));
        UnixSocketAddress nobody = uniqueAbstractName();
        UnixSocketAddress inUse = UnixSocketAddress.path(stale);
        UnixSocketAddress noDirectory = UnixSocketAddress.path(dir.resolve("missing/x.sock"));
        List<Executable> failures = List.of(
                () -> UnixSocket.connect(missing),
                () -> UnixSocket.connect(nobody),
                () -> UnixSocket.connect(inUse),
                () -> UnixSocket.connect(inUse, 1_000),
                () -> UnixServerSocket.bind(inUse),
                () -> UnixServerSocket.bind(noDirectory),
                () -> UnixServerSocket.bind(inUse, 0, PosixFilePermissions.fromString("rw-------")),
                () -> UnixServerSocket.bind(noDirectory, 0, PosixFilePermissions.fromString("rw-------")));
        for (Executable failure : failures) {
            assertThrows(UnixIOException.class, failure);  // loads what the loop needs
        }
        long before = openDescriptors();
        for (int round = 0; round < 500; round++) {
            for (Executable failure : failures) {
                assertThrows(UnixIOException.class, failure);
            }
        }
        assertEquals(before, openDescriptors(), "descriptors open before and after 4000 failed calls");
        try (Stream<Path> entries = Files.list(dir)) {
            assertEquals(List.of(stale), entries.collect(Collectors.toList()), "nothing left beside the stale file");
        }
    }

    @Test
    void acceptedConnectionsCarryTheServersAddressAndDistinctDescriptors() throws Exception {
        try (Connection c = Connection.open(); UnixSocket second = UnixSocket.connect(c.server().address());
             UnixSocket secondPeer = c.server().accept()) {
            assertEquals(c.server().address(), secondPeer.address());
            assertConnected(second, secondPeer);
            assertConnected(c.client(), c.peer());
            assertFalse(fd(secondPeer) == fd(c.peer()));
        }
    }
}
