package orvant.unix;

import static orvant.unix.TestSupport.uniqueAbstractName;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Connects wait only while a server's listen queue is full, and each waits
 * for its own deadline, its own close, or its own interrupt alone: none waits
 * for another caller's attempt, and an attempt that gave up leaves the queue.
 */
class ConnectTest {
    private static final long HANG_MILLIS = VirtualThreadFixtures.HANG.toMillis();

    @TempDir
    Path dir;

    /** A server whose queue is full: a connect to it waits until it accepts. */
    private static final class Stalled implements AutoCloseable {
        final UnixServerSocket server;
        final List<UnixSocket> queued = new ArrayList<>();

        Stalled(UnixSocketAddress address) throws IOException {
            server = UnixServerSocket.bind(address);
            for (int i = 0; i <= UnixServerSocket.DEFAULT_BACKLOG; i++) {
                queued.add(UnixSocket.connect(address));
            }
        }

        @Override
        public void close() throws IOException {
            for (UnixSocket socket : queued) {
                socket.close();
            }
            server.close();
        }
    }

    /**
     * A timed connect to a stalled server gives up on time, once (the message
     * names the timeout once), and leaves the kernel: when the server then
     * takes one connection more, it is the next caller's, on either kind of
     * thread.
     */
    @ParameterizedTest(name = "{0} threads")
    @ValueSource(strings = {"platform", "virtual"})
    void anAttemptThatGaveUpLeavesTheRoomToTheNextCaller(String kind) throws Exception {
        if (kind.equals("virtual")) {
            VirtualThreadFixtures.assumeVirtualThreads();
        }
        UnixSocketAddress address = uniqueAbstractName();
        try (Stalled stalled = new Stalled(address)) {
            SocketTimeoutException timedOut = (SocketTimeoutException) onThread(kind, () -> {
                try {
                    UnixSocket.connect(address, 200).close();
                    return new AssertionError("a connect to a full queue went through");
                } catch (SocketTimeoutException e) {
                    return e;
                }
            });
            assertEquals("connect to " + address + " timed out after 200 ms", timedOut.getMessage());
            assertTheRoomGoesToTheNextConnect(stalled);
        }
    }

    /**
     * A hung server whose socket file is then replaced by a healthy one:
     * timed connects reach the new server at once, however many timed out
     * against the old one before.
     */
    @Test
    void aStalledServerReplacedByAHealthyOneIsReachedAtOnce() throws Exception {
        Path file = dir.resolve("service.sock");
        UnixSocketAddress address = UnixSocketAddress.path(file);
        try (Stalled hung = new Stalled(address)) {
            for (int attempt = 0; attempt < 5; attempt++) {
                assertThrows(SocketTimeoutException.class, () -> UnixSocket.connect(address, 50));
            }
            Files.delete(file);
            try (UnixServerSocket healthy = UnixServerSocket.bind(address);
                 UnixSocket client = UnixSocket.connect(address, 2_000); UnixSocket peer = healthy.accept()) {
                client.getOutputStream().write(1);
                assertEquals(1, peer.getInputStream().read());
            }
        }
    }

    /**
     * A close from another thread ends a connect in progress through {@code
     * java.net.Socket}, timed or not, on either kind of thread: SocketException
     * "Socket closed", and the attempt leaves the queue.
     */
    @ParameterizedTest(name = "{0} threads, timeout {1} ms")
    @CsvSource({"platform, 0", "platform, 10000", "virtual, 0", "virtual, 10000"})
    void aCloseEndsAConnectInProgress(String kind, int timeout) throws Exception {
        if (kind.equals("virtual")) {
            VirtualThreadFixtures.assumeVirtualThreads();
        }
        UnixSocketAddress address = uniqueAbstractName();
        try (Stalled stalled = new Stalled(address)) {
            Socket socket = new UnixSocketFactory(address).createSocket();
            CompletableFuture<Object> connect = new CompletableFuture<>();
            VirtualThreadFixtures.startOfKind(kind, "connect", () -> {
                try {
                    socket.connect(new InetSocketAddress("localhost", 5432), timeout);
                    connect.complete(new AssertionError("a connect to a full queue went through"));
                } catch (Throwable e) {
                    connect.complete(e);
                }
            });
            Thread.sleep(300);  // in the kernel by now
            socket.close();
            Object ended = connect.get(HANG_MILLIS, TimeUnit.MILLISECONDS);
            assertEquals(Descriptor.CLOSED, assertInstanceOf(SocketException.class, ended).getMessage());
            assertTheRoomGoesToTheNextConnect(stalled);
        }
    }

    /**
     * 2,000 virtual threads connecting at once to a server bound with the
     * defaults, which accepts as fast as it can: every connect is answered,
     * while at most 64 platform threads are added at the peak.
     */
    @Test
    void aConnectStormOfVirtualThreadsNeedsFewPlatformThreads() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        int connects = 2_000;
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        try (UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName())) {
            CompletableFuture<Integer> accepted = TestSupport.inBackground(() -> {
                for (int i = 0; i < connects; i++) {
                    server.accept().close();
                }
                return connects;
            });
            int before = threads.getThreadCount();
            threads.resetPeakThreadCount();
            List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            for (int i = 0; i < connects; i++) {
                CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                outcomes.add(outcome);
                VirtualThreadFixtures.start("connect-" + i, outcome, () -> UnixSocket.connect(server.address()).close());
            }
            for (Throwable outcome : VirtualThreadFixtures.outcomes(outcomes)) {
                if (outcome != null) {
                    throw new AssertionError("a connect of the storm failed", outcome);
                }
            }
            assertEquals(connects, accepted.get(HANG_MILLIS, TimeUnit.MILLISECONDS));
            int added = threads.getPeakThreadCount() - before;
            System.out.printf("tarvel-figures connect-storm: %d virtual threads connected, %d platform threads added at"
                    + " the peak%n", connects, added);
            assertTrue(added <= 64, added + " platform threads added at the peak");
        }
    }

    /**
     * Timed connects from 300 platform threads that then end leave no timer
     * behind once another thread connects: a timer outlives its thread and
     * holds one of the user's pending signals, of which qemu's user mode
     * allows 32 a process.
     */
    @Test
    void timedConnectsFromThreadsThatEndLeaveNoTimersBehind() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(uniqueAbstractName(), 512, null)) {
            int before = timers();
            List<Throwable> failures = new CopyOnWriteArrayList<>();
            List<Thread> threads = new ArrayList<>();
            for (int i = 0; i < 300; i++) {
                threads.add(timedConnectOnAThreadOfItsOwn(server.address(), failures));
            }
            for (Thread thread : threads) {
                thread.join(HANG_MILLIS);
            }
            timedConnectOnAThreadOfItsOwn(server.address(), failures).join(HANG_MILLIS);
            assertEquals(List.of(), failures);
            int added = timers() - before;
            assertTrue(added <= 1, added + " timers left by 301 timed connects from threads that ended");
        }
    }

    private static Thread timedConnectOnAThreadOfItsOwn(UnixSocketAddress address, List<Throwable> failures) {
        Thread thread = new Thread(() -> {
            try {
                UnixSocket.connect(address, 5_000).close();
            } catch (Throwable e) {
                failures.add(e);
            }
        });
        thread.start();
        return thread;
    }

    /** The POSIX timers this process has, as the kernel lists them. */
    private static int timers() throws IOException {
        try (var lines = Files.lines(Path.of("/proc/self/timers"))) {
            return (int) lines.filter(line -> line.startsWith("ID:")).count();
        }
    }

    /**
     * A connect that waits behind the stalled server's full queue, then one
     * accept: the room it makes goes to that connect, which returns, and not
     * to an attempt that gave up before it.
     */
    private static void assertTheRoomGoesToTheNextConnect(Stalled stalled) throws Exception {
        CompletableFuture<UnixSocket> next = TestSupport.inBackground(() -> UnixSocket.connect(stalled.server.address()));
        Thread.sleep(300);  // waiting in the kernel by now
        stalled.server.accept().close();
        UnixSocket connected = next.get(HANG_MILLIS, TimeUnit.MILLISECONDS);
        stalled.queued.add(connected);
    }

    private interface Outcome {
        Object get() throws Exception;
    }

    /** What {@code task} returns or throws on a thread of the kind named. */
    private static Object onThread(String kind, Outcome task) throws Exception {
        CompletableFuture<Object> outcome = new CompletableFuture<>();
        VirtualThreadFixtures.startOfKind(kind, "connect", () -> {
            try {
                outcome.complete(task.get());
            } catch (Throwable e) {
                outcome.complete(e);
            }
        });
        return outcome.get(HANG_MILLIS, TimeUnit.MILLISECONDS);
    }
}
