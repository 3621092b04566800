package orvant.unix;

import static orvant.unix.TestSupport.EINVAL;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.EPIPE;
import static orvant.unix.TestSupport.ascii;
import static orvant.unix.TestSupport.assertUnixError;
import static orvant.unix.TestSupport.fd;
import static orvant.unix.TestSupport.inBackground;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The C library's calls of libtarvelsys.so, on tarvel's own connected
 * sockets: half-close, readiness (poll, epoll), non-blocking mode, the send
 * buffer's size and the listen backlog, each failure with errno and the C
 * library's text.
 */
class LibcTest {
    private static final int EBADF = Errno.EBADF;
    private static final int EEXIST = Errno.EEXIST;
    private static final int ENOTSOCK = Errno.ENOTSOCK;
    private static final int POLLNVAL = 32;
    /** Long enough for any wait that the test expects to end by itself. */
    private static final int LONG_MILLIS = 10_000;

    /** Each way to shut down one end, and which reads then see the end of the stream at once. */
    static Stream<Arguments> halfCloses() {
        return Stream.of(
                Arguments.of("SHUT_RD", Libc.SHUT_RD, true, false),
                Arguments.of("SHUT_WR", Libc.SHUT_WR, false, true),
                Arguments.of("SHUT_RDWR", Libc.SHUT_RDWR, true, true));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("halfCloses")
    void shutdownEndsOneDirectionOnly(String name, int how, boolean ownReadEnds, boolean peerReadEnds)
            throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            UnixSocket client = connection.client();
            UnixSocket peer = connection.peer();
            assertEquals(0, Libc.shutdown(fd(client), how));

            if (peerReadEnds) {
                assertEquals(-1, peer.getInputStream().read());
                assertUnixError(EPIPE, "Broken pipe", () -> client.getOutputStream().write(1));
            } else {
                client.getOutputStream().write(ascii("to peer"));
                assertArrayEquals(ascii("to peer"), peer.getInputStream().readNBytes(7));
            }
            if (ownReadEnds) {
                assertEquals(-1, client.getInputStream().read());
            } else {
                peer.getOutputStream().write(ascii("back"));
                assertArrayEquals(ascii("back"), client.getInputStream().readNBytes(4));
            }
        }
    }

    /** Failures, each with errno and strerror's text exactly. */
    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of("shutdown of no descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> Libc.shutdown(-1, Libc.SHUT_WR)),
                Arguments.of("shutdown of a file", ENOTSOCK, "Socket operation on non-socket",
                        (Executable) () -> onDevNull(fd -> Libc.shutdown(fd, Libc.SHUT_WR))),
                Arguments.of("shutdown with an unknown how", EINVAL, "Invalid argument",
                        (Executable) () -> onSocket(fd -> Libc.shutdown(fd, 7))),
                Arguments.of("setNonBlocking of no descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> Libc.setNonBlocking(-1)),
                Arguments.of("socketOption of no descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> Libc.socketOption(-1, Libc.SO_SNDBUF)),
                Arguments.of("socketOption of a file", ENOTSOCK, "Socket operation on non-socket",
                        (Executable) () -> onDevNull(fd -> Libc.socketOption(fd, Libc.SO_TYPE))),
                Arguments.of("timerSet of no timer", EINVAL, "Invalid argument",
                        (Executable) () -> Libc.timerSet(-1, 1_000_000, 0)),
                Arguments.of("timerDelete of no timer", EINVAL, "Invalid argument",
                        (Executable) () -> Libc.timerDelete(-1)),
                Arguments.of("epollCtl of no epoll descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> onSocket(fd -> Libc.epollCtl(-1, Libc.EPOLL_CTL_ADD, fd, Libc.EPOLLIN))),
                Arguments.of("epollCtl adding a descriptor twice", EEXIST, "File exists",
                        (Executable) () -> onEpoll((epfd, fd) -> Libc.epollCtl(epfd, Libc.EPOLL_CTL_ADD, fd, 0))),
                Arguments.of("epollCtl changing a descriptor never added", ENOENT, "No such file or directory",
                        (Executable) () -> onEpoll((epfd, fd) -> {
                            Libc.epollCtl(epfd, Libc.EPOLL_CTL_DEL, fd, 0);
                            Libc.epollCtl(epfd, Libc.EPOLL_CTL_MOD, fd, Libc.EPOLLIN);
                        })),
                Arguments.of("epoll await on no descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> new Libc.EpollEvents(1).await(-1, 0)),
                Arguments.of("epoll await after its close", EBADF, "Bad file descriptor",
                        (Executable) () -> {
                            int epfd = Libc.epollCreate();
                            Libc.close(epfd);
                            new Libc.EpollEvents(1).await(epfd, 0);
                        }),
                Arguments.of("close of no descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> Libc.close(-1)),
                Arguments.of("listen of no descriptor", EBADF, "Bad file descriptor",
                        (Executable) () -> Libc.listen(-1, 50)),
                Arguments.of("listen on a connected socket", EINVAL, "Invalid argument",
                        (Executable) () -> onSocket(fd -> Libc.listen(fd, 50))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void failureCarriesErrnoAndItsText(String name, int errno, String text, Executable call) {
        assertUnixError(errno, text, call);
    }

    @Test
    void pollSeesBytesOnlyOnceWritten() throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            int peer = fd(connection.peer());
            assertEquals(0, Libc.poll(peer, Libc.POLLIN, 0));
            assertEquals(0, Libc.poll(peer, Libc.POLLIN, 20), "a wait that times out");
            connection.client().getOutputStream().write(1);
            assertEquals(Libc.POLLIN, Libc.poll(peer, Libc.POLLIN, 0));
            assertEquals(Libc.POLLIN, Libc.poll(peer, Libc.POLLIN | Libc.POLLOUT, 0) & Libc.POLLIN);
        }
    }

    @Test
    void pollWaitsUntilBytesCome() throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            int peer = fd(connection.peer());
            CompletableFuture<Integer> waiting = inBackground(() -> Libc.poll(peer, Libc.POLLIN, -1));
            Thread.sleep(50);
            assertFalse(waiting.isDone(), "poll returned with nothing to read");
            connection.client().getOutputStream().write(1);
            assertEquals(Libc.POLLIN, waiting.get(LONG_MILLIS, TimeUnit.MILLISECONDS));
        }
    }

    @Test
    void pollReportsWhatNobodyAskedFor() throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            UnixSocket client = connection.client();
            assertEquals(Libc.POLLOUT, Libc.poll(fd(client), Libc.POLLOUT, 0), "a fresh socket has room to write");
            connection.peer().close();
            assertEquals(Libc.POLLHUP, Libc.poll(fd(client), 0, 0) & Libc.POLLHUP, "the peer has closed");
        }
        assertEquals(POLLNVAL, Libc.poll(Integer.MAX_VALUE, Libc.POLLIN, 0), "a number that is not open");
    }

    @Test
    void nonBlockingReadReturnsAtOnce() throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            int peer = fd(connection.peer());
            assertTrue(Libc.setNonBlocking(peer));
            assertFalse(Libc.setNonBlocking(peer), "already non-blocking");
            // A plain receive, no MSG_DONTWAIT and no time-out: only the descriptor's flag keeps it from waiting.
            CompletableFuture<Integer> read = inBackground(() -> {
                try {
                    return TestSupport.Raw.recv(peer, new byte[1], 0, 1, 0, 0);
                } catch (Exception | Error e) {
                    throw e;
                } catch (Throwable e) {
                    throw new AssertionError(e);
                }
            });
            assertEquals(-1, read.get(LONG_MILLIS, TimeUnit.MILLISECONDS), "EAGAIN, as -1");
        }
    }

    @Test
    void sendBufferSizeIsTheKernelsDefault() throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            int size = Libc.socketOption(fd(connection.client()), Libc.SO_SNDBUF);
            assertTrue(size > 0, size + " bytes");
            Path wmemDefault = Paths.get("/proc/sys/net/core/wmem_default");
            if (Files.isReadable(wmemDefault)) {
                // A stream, not Files.readString: that one trusts the file's size, which /proc gives as 0.
                try (java.io.InputStream in = Files.newInputStream(wmemDefault)) {
                    assertEquals(Integer.parseInt(new String(in.readAllBytes(), StandardCharsets.US_ASCII).trim()), size);
                }
            }
        }
    }

    @Test
    void oneShotEpollReportsOnceUntilRearmed() throws Exception {
        onEpoll((epfd, fd) -> {
            Libc.epollCtl(epfd, Libc.EPOLL_CTL_DEL, fd, 0);
            try (TestSupport.Connection connection = TestSupport.Connection.open()) {
                int peer = fd(connection.peer());
                Libc.EpollEvents events = new Libc.EpollEvents(4);
                Libc.epollCtl(epfd, Libc.EPOLL_CTL_ADD, peer, Libc.EPOLLIN | Libc.EPOLLONESHOT);
                assertEquals(0, events.await(epfd, 0), "nothing written yet");
                assertEquals(0, events.await(epfd, 20), "a wait that times out");

                connection.client().getOutputStream().write(1);
                assertEquals(1, events.await(epfd, LONG_MILLIS));
                assertEquals(peer, events.fd(0));
                assertEquals(Libc.EPOLLIN, events.events(0));
                assertEquals(0, events.await(epfd, 0), "one-shot: disarmed, though the byte is still there");

                Libc.epollCtl(epfd, Libc.EPOLL_CTL_MOD, peer, Libc.EPOLLIN | Libc.EPOLLONESHOT);
                assertEquals(1, events.await(epfd, 0), "re-armed");
                assertEquals(peer, events.fd(0));
            }
        });
    }

    /** Several events in one wait, each with its own descriptor and events: the layout of struct epoll_event. */
    @Test
    void epollReportsEachDescriptorWithItsEvents() throws Exception {
        int epfd = Libc.epollCreate();
        try (TestSupport.Connection first = TestSupport.Connection.open();
                TestSupport.Connection second = TestSupport.Connection.open();
                TestSupport.Connection third = TestSupport.Connection.open()) {
            Map<Integer, Integer> expected = new HashMap<>();
            for (TestSupport.Connection connection : List.of(first, second, third)) {
                int peer = fd(connection.peer());
                Libc.epollCtl(epfd, Libc.EPOLL_CTL_ADD, peer, Libc.EPOLLIN | Libc.EPOLLOUT | Libc.EPOLLRDHUP);
                expected.put(peer, Libc.EPOLLOUT);
            }
            first.client().getOutputStream().write(1);
            expected.put(fd(first.peer()), Libc.EPOLLIN | Libc.EPOLLOUT);
            Libc.shutdown(fd(third.client()), Libc.SHUT_WR);
            expected.put(fd(third.peer()), Libc.EPOLLIN | Libc.EPOLLOUT | Libc.EPOLLRDHUP);

            Libc.EpollEvents events = new Libc.EpollEvents(8);
            int count = events.await(epfd, 0);
            Map<Integer, Integer> seen = new HashMap<>();
            for (int i = 0; i < count; i++) {
                seen.put(events.fd(i), events.events(i));
            }
            assertEquals(expected, seen);

            Libc.EpollEvents room = new Libc.EpollEvents(2);
            assertEquals(2, room.await(epfd, 0), "no more than there is room for");
        } finally {
            Libc.close(epfd);
        }
    }

    /** The listen queue holds as many connections as the backlog asks (Linux: one more), and a connect beyond them waits. */
    @Test
    void listenSetsTheBacklog() throws Throwable {
        String name = "tarvel-libc-backlog-" + ProcessHandle.current().pid();
        UnixSocketAddress address = UnixSocketAddress.abstractName(name);
        int listening = TestSupport.Raw.bind(name, true);
        List<UnixSocket> queued = new java.util.ArrayList<>();
        try {
            Libc.listen(listening, 2);
            for (int i = 0; i < 3; i++) {
                queued.add(UnixSocket.connect(address));
            }
            CompletableFuture<UnixSocket> waiting = inBackground(() -> UnixSocket.connect(address));
            Thread.sleep(100);
            assertFalse(waiting.isDone(), "a connect beyond the queue waits");
            TestSupport.Raw.closeServer(TestSupport.Raw.accept(listening));
            queued.add(waiting.get(LONG_MILLIS, TimeUnit.MILLISECONDS));
        } finally {
            for (UnixSocket socket : queued) {
                socket.close();
            }
            TestSupport.Raw.closeServer(listening);
        }
    }

    /** The options that tell a listening Unix-domain stream socket from a connected one. */
    @Test
    void socketOptionsTellTheKindOfSocket() throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            int connected = fd(connection.client());
            int listening = fd(connection.server());
            assertEquals(Libc.AF_UNIX, Libc.socketOption(connected, Libc.SO_DOMAIN));
            assertEquals(Libc.SOCK_STREAM, Libc.socketOption(connected, Libc.SO_TYPE));
            assertEquals(0, Libc.socketOption(connected, Libc.SO_ACCEPTCONN));
            assertEquals(1, Libc.socketOption(listening, Libc.SO_ACCEPTCONN));
        }
    }

    /**
     * A timer's wake signal cuts the library's blocking connect short (a
     * connect to a full listen queue) with EINTR, and only on the thread
     * that made the timer; once disarmed it sends nothing.
     */
    @Test
    void aTimersWakeSignalCutsABlockingConnectShort() throws Throwable {
        assertTrue(Libc.wakeSignalReady());
        String name = "tarvel-libc-timer-" + ProcessHandle.current().pid();
        int listening = TestSupport.Raw.bind(name, true);
        List<UnixSocket> queued = new java.util.ArrayList<>();
        try {
            Libc.listen(listening, 0);
            queued.add(UnixSocket.connect(UnixSocketAddress.abstractName(name)));  // Linux queues one more than the backlog
            CompletableFuture<Long> cutShort = inBackground(() -> {
                int timer = Libc.timerCreate();
                try {
                    long started = System.nanoTime();
                    Libc.timerSet(timer, 100_000_000, 1_000_000);
                    assertUnixError(Errno.EINTR, "Interrupted system call", () -> TestSupport.Raw.connect(name, true));
                    Libc.timerSet(timer, 0, 0);
                    return System.nanoTime() - started;
                } finally {
                    Libc.timerDelete(timer);
                }
            });
            long took = cutShort.get(LONG_MILLIS, TimeUnit.MILLISECONDS);
            assertTrue(took >= 90_000_000, "cut short after " + took + " ns, before the timer's 100 ms");
        } finally {
            for (UnixSocket socket : queued) {
                socket.close();
            }
            TestSupport.Raw.closeServer(listening);
        }
    }

    /**
     * A JVM without any native-access flag warns once from JDK 24 on, though
     * two libraries load: the JDK warns once a module. The flag silences it.
     */
    @Test
    void nativeAccessWarnsOnceAndTheFlagSilences() throws Exception {
        assumeTrue(Runtime.version().feature() >= 24, "the JDK warns of native access from JDK 24 on");
        String unflagged = runChild(List.of());
        assertEquals(1, count(unflagged, "WARNING: A restricted method"), unflagged);
        assertTrue(unflagged.contains("java.lang.System::load"), unflagged);
        assertTrue(unflagged.contains("used"), unflagged);
        assertEquals("used\n", runChild(List.of("--enable-native-access=ALL-UNNAMED")));
    }

    /** The child JVM of {@link #nativeAccessWarnsOnceAndTheFlagSilences}: every call once. */
    static final class Child {
        public static void main(String[] args) throws Exception {
            try (TestSupport.Connection connection = TestSupport.Connection.open()) {
                int client = fd(connection.client());
                Libc.poll(client, Libc.POLLOUT, 0);
                Libc.socketOption(client, Libc.SO_SNDBUF);
                int epfd = Libc.epollCreate();
                Libc.epollCtl(epfd, Libc.EPOLL_CTL_ADD, client, Libc.EPOLLOUT);
                new Libc.EpollEvents(1).await(epfd, 0);
                Libc.close(epfd);
                Libc.setNonBlocking(client);
                Libc.shutdown(client, Libc.SHUT_WR);
                assertUnixError(EBADF, "Bad file descriptor", () -> Libc.shutdown(-1, Libc.SHUT_RD));
                System.out.println("used");
            }
        }
    }

    private static String runChild(List<String> flags) throws Exception {
        ProcessBuilder builder = TestSupport.childJvm(Child.class).redirectErrorStream(true);
        List<String> command = builder.command();
        command.remove("--enable-native-access=ALL-UNNAMED");
        command.addAll(1, flags);
        Process child = builder.start();
        String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS), "the child JVM hung");
        assertEquals(0, child.exitValue(), output);
        return output;
    }

    private static int count(String text, String part) {
        return text.split(java.util.regex.Pattern.quote(part), -1).length - 1;
    }

    interface OnDescriptor {
        void call(int fd) throws Exception;
    }

    interface OnEpoll {
        void call(int epfd, int fd) throws Exception;
    }

    private static void onDevNull(OnDescriptor call) throws Exception {
        try (java.io.FileInputStream file = new java.io.FileInputStream("/dev/null")) {
            call.call(TestSupport.descriptorOf(Paths.get("/dev/null")));
        }
    }

    private static void onSocket(OnDescriptor call) throws Exception {
        try (TestSupport.Connection connection = TestSupport.Connection.open()) {
            call.call(fd(connection.client()));
        }
    }

    /** A fresh epoll descriptor with a connected socket added for EPOLLIN, both closed afterwards. */
    private static void onEpoll(OnEpoll call) throws Exception {
        int epfd = Libc.epollCreate();
        try {
            onSocket(fd -> {
                Libc.epollCtl(epfd, Libc.EPOLL_CTL_ADD, fd, Libc.EPOLLIN);
                call.call(epfd, fd);
            });
        } finally {
            Libc.close(epfd);
        }
    }
}
