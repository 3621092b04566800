package orvant.unix;

import static orvant.unix.TestSupport.uniqueAbstractName;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** What a server sets at bind and after: the listen queue's length, an accept timeout, the socket file's mode. */
class ServerControlsTest {
    private static final long HANG_MILLIS = VirtualThreadFixtures.HANG.toMillis();

    @TempDir
    Path dir;

    /** The queue holds the backlog asked for (Linux: one more), then a connect waits; 0 asks for the default of 50. */
    @ParameterizedTest(name = "backlog {0}")
    @ValueSource(ints = {3, 0})
    void theListenQueueHoldsTheBacklog(int backlog) throws Exception {
        int holds = (backlog > 0 ? backlog : UnixServerSocket.DEFAULT_BACKLOG) + 1;
        UnixSocketAddress address = uniqueAbstractName();
        List<UnixSocket> queued = new ArrayList<>();
        try (UnixServerSocket server = UnixServerSocket.bind(address, backlog, null)) {
            for (int i = 0; i < holds; i++) {
                queued.add(UnixSocket.connect(address, 10_000));
            }
            assertThrows(SocketTimeoutException.class, () -> UnixSocket.connect(address, 100), "the queue is full");
            server.accept().close();
            queued.add(UnixSocket.connect(address, 10_000));
        } finally {
            for (UnixSocket socket : queued) {
                socket.close();
            }
        }
    }

    /** An accept waits at most the timeout, on either kind of thread; the server stays open and accepts after. */
    @ParameterizedTest(name = "{0} threads")
    @ValueSource(strings = {"platform", "virtual"})
    void anAcceptTimesOutAndTheServerStaysOpen(String kind) throws Exception {
        if (kind.equals("virtual")) {
            VirtualThreadFixtures.assumeVirtualThreads();
        }
        try (UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName())) {
            assertEquals(0, server.getSoTimeout());
            server.setSoTimeout(100);
            assertEquals(100, server.getSoTimeout());
            CompletableFuture<Object> outcome = new CompletableFuture<>();
            VirtualThreadFixtures.startOfKind(kind, "accept", () -> {
                try {
                    server.accept().close();
                    outcome.complete("accepted a connection nobody made");
                } catch (Throwable e) {
                    outcome.complete(e);
                }
            });
            Object timedOut = outcome.get(HANG_MILLIS, TimeUnit.MILLISECONDS);
            assertEquals(SocketTimeoutException.class, timedOut.getClass(), String.valueOf(timedOut));
            assertEquals("Accept timed out", ((Throwable) timedOut).getMessage());
            assertFalse(server.isClosed());
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                client.getOutputStream().write(5);
                assertEquals(5, peer.getInputStream().read());
            }
            server.setSoTimeout(0);
            assertThrows(IllegalArgumentException.class, () -> server.setSoTimeout(-1));
        }
        UnixServerSocket closed = UnixServerSocket.bind(uniqueAbstractName());
        closed.close();
        assertThrows(SocketException.class, () -> closed.setSoTimeout(10));
        assertThrows(SocketException.class, closed::getSoTimeout);
    }

    /**
     * The socket file has the mode asked for, whatever the umask, and never
     * more: a watcher that looks at the directory all the while never sees
     * the file more open, and nothing but the file is left beside it.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"rw-------", "rw-rw----", "rwxrwxrwx", "---------"})
    void theSocketFileHasTheModeAskedForFromItsFirstMoment(String mode) throws Exception {
        Set<PosixFilePermission> asked = PosixFilePermissions.fromString(mode);
        Path file = dir.resolve("app.sock");
        AtomicBoolean watching = new AtomicBoolean(true);
        CompletableFuture<Set<PosixFilePermission>> seen = TestSupport.inBackground(() -> {
            Set<PosixFilePermission> widest = EnumSet.noneOf(PosixFilePermission.class);
            while (watching.get()) {
                try {
                    widest.addAll(Files.getPosixFilePermissions(file, LinkOption.NOFOLLOW_LINKS));
                } catch (IOException notThereYet) {
                    // not bound yet
                }
            }
            return widest;
        });
        try (UnixServerSocket server = UnixServerSocket.bind(UnixSocketAddress.path(file), 0, asked)) {
            assertEquals(asked, Files.getPosixFilePermissions(file, LinkOption.NOFOLLOW_LINKS));
            assertTrue(TestSupport.isSocket(file));
            try (Stream<Path> entries = Files.list(dir)) {
                assertEquals(List.of(file), entries.collect(Collectors.toList()), "nothing left beside the socket file");
            }
            if (asked.contains(PosixFilePermission.OWNER_WRITE)) {
                try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                    client.getOutputStream().write(1);
                    assertEquals(1, peer.getInputStream().read());
                }
            }
        } finally {
            watching.set(false);
        }
        assertEquals(asked, seen.get(HANG_MILLIS, TimeUnit.MILLISECONDS), "the widest mode the file ever had");
    }

    /**
     * A mode is for a path's file: an abstract name refuses one. A path that is
     * taken fails as a plain bind does, and the file there is left alone.
     */
    @Test
    void aModeIsRefusedForAnAbstractNameAndATakenPathFailsAsABindDoes() throws Exception {
        UnixSocketAddress name = uniqueAbstractName();
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> UnixServerSocket.bind(name, 0, PosixFilePermissions.fromString("rw-------")));
        assertTrue(refused.getMessage().contains(name.toString()), refused.getMessage());
        Path file = Files.writeString(dir.resolve("taken"), "keep me");
        UnixSocketAddress taken = UnixSocketAddress.path(file);
        TestSupport.assertUnixError(Errno.EADDRINUSE, "bind to " + taken + ": Address already in use",
                () -> UnixServerSocket.bind(taken, 0, PosixFilePermissions.fromString("rw-------")));
        assertEquals("keep me", Files.readString(file));
        try (Stream<Path> entries = Files.list(dir)) {
            assertEquals(List.of(file), entries.collect(Collectors.toList()), "nothing left beside the file");
        }
        assertThrows(NullPointerException.class, () -> UnixServerSocket.bind(taken, 0, java.util.Collections.singleton(null)));
    }
}
