package orvant.unix;

import static orvant.unix.VirtualThreadFixtures.HANG;
import static orvant.unix.VirtualThreadFixtures.assumeVirtualThreads;
import static orvant.unix.VirtualThreadFixtures.awaitParked;
import static orvant.unix.VirtualThreadFixtures.outcomes;
import static orvant.unix.VirtualThreadFixtures.pingPong;
import static orvant.unix.VirtualThreadFixtures.start;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.Closeable;
import java.io.IOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Calls that wait, made on virtual threads of the default scheduler: more of
 * them than there are carriers must not stop another virtual thread, a close
 * from another thread still ends each, and an interrupt closes the socket as
 * it does for {@code java.net.Socket}. No virtual thread is ever pinned to
 * its carrier while it waits (JFR). Skipped before JDK 21.
 */
class VirtualThreadTest {
    private static final String PROBE = "pinned-probe";
    /** More calls that wait than the default scheduler has carriers. */
    private static final int BLOCKED = 2 * Runtime.getRuntime().availableProcessors() + 4;
    /** A listen queue of the default backlog takes one connection more. */
    private static final int QUEUE_FULL = UnixServerSocket.DEFAULT_BACKLOG + 1;

    private static VirtualThreadFixtures.PinnedEvents pinned;

    @TempDir
    Path dir;

    @BeforeAll
    static void recordPinnedThreads() {
        if (VirtualThreadFixtures.javaFeature() >= 21) {
            pinned = new VirtualThreadFixtures.PinnedEvents();
        }
    }

    @AfterAll
    static void noVirtualThreadWasPinned() throws IOException {
        if (pinned == null) {
            return;
        }
        try (VirtualThreadFixtures.PinnedEvents recording = pinned) {
            List<String> events = recording.stop(PROBE);
            System.out.println("tarvel-figures virtual-threads: jdk=" + Runtime.version().feature() + " pinned-events=" + events.size());
            assertEquals(List.of(), events, "virtual threads pinned to their carriers");
        }
    }

    /** Calls that wait, each with what makes it wait and what a close from another thread makes it do. */
    enum Waiting {
        READ, READ_WITH_TIMEOUT, RECEIVE_CREDENTIALS, WRITE, GATHERED_WRITE, SEND_CREDENTIALS, ACCEPT, CONNECT;

        boolean onServer() {
            return this == ACCEPT || this == CONNECT;
        }

        /** Blocks until its socket (or server) is closed; never returns normally: a close is no end of stream. */
        void block(UnixSocket socket, UnixServerSocket server) throws IOException {
            switch (this) {
                case READ -> throw new AssertionError("read returned " + socket.getInputStream().read());
                case READ_WITH_TIMEOUT -> {
                    socket.setSoTimeout(Integer.MAX_VALUE);
                    throw new AssertionError("read returned " + socket.getInputStream().read(new byte[10]));
                }
                case RECEIVE_CREDENTIALS -> {
                    socket.setPassCredentials(true);
                    socket.receiveCredentials();
                }
                case WRITE -> {
                    byte[] chunk = new byte[1 << 16];
                    while (true) {
                        socket.getOutputStream().write(chunk);  // nobody reads: the buffer fills
                    }
                }
                case GATHERED_WRITE -> {
                    byte[][] chunks = {new byte[1 << 15], new byte[100], new byte[1 << 15]};
                    while (true) {
                        socket.getOutputStream().write(chunks);
                    }
                }
                case SEND_CREDENTIALS -> {
                    while (true) {
                        socket.sendCredentials((byte) 1);
                    }
                }
                case ACCEPT -> {
                    server.accept().close();
                    throw new AssertionError("accept returned a connection");
                }
                case CONNECT -> {
                    UnixSocket.connect(server.address()).close();
                    throw new AssertionError("a connect to a full queue went through");
                }
            }
        }

        /** What a blocked call may end with when its socket or server is closed. */
        void assertEndedByClose(Throwable outcome) {
            if (this == CONNECT) {
                // the listener went away under the waiting connect
                assertInstanceOf(UnixIOException.class, outcome, () -> "outcome " + outcome);
                assertEquals(TestSupport.ECONNREFUSED, ((UnixIOException) outcome).errno(), () -> "outcome " + outcome);
                return;
            }
            assertInstanceOf(SocketException.class, outcome, () -> "outcome " + outcome);
            assertEquals(Descriptor.CLOSED, outcome.getMessage(), () -> "outcome " + outcome);
        }
    }

    /** What a group of waiting calls works on: connections, servers, a server with a full queue. */
    private static final class Targets implements Closeable {
        final List<TestSupport.Connection> connections = new ArrayList<>();
        final List<UnixServerSocket> servers = new ArrayList<>();
        final List<UnixSocket> queued = new ArrayList<>();

        Targets(Waiting call, int count) throws IOException {
            switch (call) {
                case ACCEPT -> {
                    // two acceptors for each server: one waits in the kernel, one for its turn
                    for (int i = 0; i < (count + 1) / 2; i++) {
                        servers.add(UnixServerSocket.bind(TestSupport.uniqueAbstractName()));
                    }
                }
                case CONNECT -> {
                    UnixServerSocket full = UnixServerSocket.bind(TestSupport.uniqueAbstractName());
                    servers.add(full);
                    for (int i = 0; i < QUEUE_FULL; i++) {
                        queued.add(UnixSocket.connect(full.address()));
                    }
                }
                default -> {
                    for (int i = 0; i < count; i++) {
                        connections.add(TestSupport.Connection.open());
                    }
                }
            }
        }

        UnixSocket socket(int i) {
            return connections.isEmpty() ? null : connections.get(i).client();
        }

        UnixServerSocket server(int i) {
            return servers.isEmpty() ? null : servers.get(i % servers.size());
        }

        /** The object whose close ends call i. */
        Closeable closed(Waiting call, int i) {
            return call.onServer() ? server(i) : socket(i);
        }

        @Override
        public void close() throws IOException {
            for (UnixSocket socket : queued) {
                socket.close();
            }
            for (TestSupport.Connection connection : connections) {
                connection.close();
            }
            for (UnixServerSocket server : servers) {
                server.close();
            }
        }
    }

    @ParameterizedTest
    @EnumSource(Waiting.class)
    void callsThatWaitHoldNoCarrierAndACloseEndsEach(Waiting call) throws Exception {
        assumeVirtualThreads();
        int socketsBefore = TestSupport.openSockets();
        try (Targets targets = new Targets(call, BLOCKED)) {
            List<Thread> threads = new ArrayList<>();
            List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            for (int i = 0; i < BLOCKED; i++) {
                CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                int which = i;
                threads.add(start(call + "-" + i, outcome, () -> call.block(targets.socket(which), targets.server(which))));
                outcomes.add(outcome);
            }
            awaitParked(threads);
            pingPong(100, "while " + BLOCKED + " virtual threads wait in " + call);
            for (int i = 0; i < BLOCKED; i++) {
                targets.closed(call, i).close();
            }
            for (Throwable outcome : outcomes(outcomes)) {
                call.assertEndedByClose(outcome);
            }
        }
        assertEquals(socketsBefore, TestSupport.openSockets(), "sockets left open");
    }

    @ParameterizedTest
    @EnumSource(Waiting.class)
    void anInterruptClosesTheSocketAndTheCallSaysSoWithTheStatusSet(Waiting call) throws Exception {
        assumeVirtualThreads();
        int socketsBefore = TestSupport.openSockets();
        try (Targets targets = new Targets(call, 1)) {
            AtomicBoolean statusSet = new AtomicBoolean();
            CompletableFuture<Throwable> outcome = new CompletableFuture<>();
            Thread thread = start(call.toString(), outcome, () -> {
                try {
                    call.block(targets.socket(0), targets.server(0));
                } finally {
                    statusSet.set(Thread.currentThread().isInterrupted());
                }
            });
            awaitParked(List.of(thread));
            thread.interrupt();
            Throwable failure = outcome.get(HANG.toMillis(), TimeUnit.MILLISECONDS);
            assertInstanceOf(SocketException.class, failure, () -> "outcome " + failure);
            assertEquals(VirtualThreads.CLOSED_BY_INTERRUPT, failure.getMessage());
            assertTrue(statusSet.get(), "interrupt status set after the call");
            if (call == Waiting.CONNECT) {
                // Nothing to close yet: the connect is given up, and leaves the server's queue.
                UnixServerSocket server = targets.server(0);
                assertFalse(server.isClosed(), "the server is no socket of the interrupted thread");
                for (int i = 0; i < QUEUE_FULL; i++) {
                    server.accept().close();
                }
                server.setSoTimeout(200);
                assertThrows(SocketTimeoutException.class, server::accept, "the interrupted connect left the queue");
            } else {
                Closeable closed = targets.closed(call, 0);
                assertTrue(closed instanceof UnixSocket s ? s.isClosed() : ((UnixServerSocket) closed).isClosed(),
                        "the interrupt closed the socket");
            }
        }
        awaitSockets(socketsBefore);
    }

    /** An interrupt status already set: a read with bytes queued takes them; one that would wait closes at once. */
    @Test
    void anInterruptStatusSetBeforehandClosesOnlyWhereTheCallWouldWait() throws Exception {
        assumeVirtualThreads();
        try (TestSupport.Connection c = TestSupport.Connection.open()) {
            c.peer().getOutputStream().write(7);
            CompletableFuture<Throwable> outcome = new CompletableFuture<>();
            start("interrupted-reader", outcome, () -> {
                Thread.currentThread().interrupt();
                assertEquals(7, c.client().getInputStream().read(), "the queued byte");
                assertFalse(c.client().isClosed(), "a read that did not wait leaves the socket open");
                SocketException e = assertThrows(SocketException.class, () -> c.client().getInputStream().read());
                assertEquals(VirtualThreads.CLOSED_BY_INTERRUPT, e.getMessage());
                assertTrue(Thread.currentThread().isInterrupted(), "status still set");
                assertTrue(c.client().isClosed(), "a read that would wait closed the socket");
            });
            assertNull(outcome.get(HANG.toMillis(), TimeUnit.MILLISECONDS));
        }
    }

    /** A virtual thread that waits for another's read to finish can be interrupted too. */
    @Test
    void anInterruptEndsAWaitForTheReadLock() throws Exception {
        assumeVirtualThreads();
        try (TestSupport.Connection c = TestSupport.Connection.open()) {
            CompletableFuture<Throwable> first = new CompletableFuture<>();
            Thread reading = start("first-reader", first, () -> c.client().getInputStream().read());
            awaitParked(List.of(reading));
            CompletableFuture<Throwable> second = new CompletableFuture<>();
            Thread queued = start("second-reader", second, () -> c.client().getInputStream().read());
            awaitParked(List.of(queued));
            queued.interrupt();
            Throwable failure = second.get(HANG.toMillis(), TimeUnit.MILLISECONDS);
            assertEquals(VirtualThreads.CLOSED_BY_INTERRUPT, failure.getMessage(), () -> "outcome " + failure);
            assertTrue(c.client().isClosed());
            Throwable firstOutcome = first.get(HANG.toMillis(), TimeUnit.MILLISECONDS);
            assertTrue(firstOutcome == null || Descriptor.CLOSED.equals(firstOutcome.getMessage()),
                    () -> "the first reader, woken by the close: " + firstOutcome);
        }
    }

    /** On a platform thread an interrupt changes nothing: the read goes on waiting and gets its byte. */
    @Test
    void onAPlatformThreadAnInterruptChangesNothing() throws Exception {
        try (TestSupport.Connection c = TestSupport.Connection.open()) {
            CompletableFuture<Integer> read = new CompletableFuture<>();
            AtomicBoolean statusSet = new AtomicBoolean();
            Thread reader = new Thread(() -> {
                try {
                    read.complete(c.client().getInputStream().read());
                } catch (Throwable e) {
                    read.completeExceptionally(e);
                }
                statusSet.set(Thread.currentThread().isInterrupted());
            }, "platform-reader");
            reader.start();
            TestSupport.awaitInNativeMethod(reader, null);  // blocked in the kernel
            reader.interrupt();
            Thread.sleep(100);
            assertFalse(read.isDone(), "the read ended on an interrupt");
            c.peer().getOutputStream().write(42);
            assertEquals(42, read.get(HANG.toMillis(), TimeUnit.MILLISECONDS));
            reader.join();
            assertTrue(statusSet.get(), "the interrupt status stays as it was");
            assertFalse(c.client().isClosed());
        }
    }

    @Test
    void aTimedReadOnAVirtualThreadTimesOutAndTheSocketStaysUsable() throws Exception {
        assumeVirtualThreads();
        try (TestSupport.Connection c = TestSupport.Connection.open()) {
            CompletableFuture<Throwable> outcome = new CompletableFuture<>();
            start("timed-reader", outcome, () -> {
                c.client().setSoTimeout(150);
                assertThrows(SocketTimeoutException.class, () -> c.client().getInputStream().read());
                c.peer().getOutputStream().write(new byte[] {5, 6});
                byte[] two = new byte[2];
                assertEquals(2, c.client().getInputStream().readNBytes(two, 0, 2));
                assertEquals(6, two[1]);
            });
            assertNull(outcome.get(HANG.toMillis(), TimeUnit.MILLISECONDS));
        }
    }

    /** Virtual threads reading one socket take turns; the bytes go to them one each. */
    @Test
    void manyVirtualThreadsReadingOneSocketEachGetAByte() throws Exception {
        assumeVirtualThreads();
        try (TestSupport.Connection c = TestSupport.Connection.open()) {
            List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            List<Thread> threads = new ArrayList<>();
            boolean[] seen = new boolean[BLOCKED];
            for (int i = 0; i < BLOCKED; i++) {
                CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                threads.add(start("reader-" + i, outcome, () -> {
                    int b = c.client().getInputStream().read();
                    synchronized (seen) {
                        assertFalse(seen[b], "byte " + b + " twice");
                        seen[b] = true;
                    }
                }));
                outcomes.add(outcome);
            }
            awaitParked(threads);
            for (int i = 0; i < BLOCKED; i++) {
                c.peer().getOutputStream().write(i);
            }
            for (Throwable outcome : outcomes(outcomes)) {
                assertNull(outcome);
            }
        }
    }

    /**
     * A stale-socket check that must wait for its connect (a live server the
     * kernel's table does not show at this path, with a full queue) leaves
     * the carrier free while it waits: a ping-pong gets through before any
     * of the checks has given up. The checks give up after half a second, so
     * a machine too loaded to finish the ping-pong in that time gets another
     * try; with the carriers held the ping-pong can never come first.
     */
    @Test
    void staleSocketChecksThatWaitHoldNoCarrier() throws Exception {
        assumeVirtualThreads();
        int attempts = 3;
        long stillChecking = 0;
        for (int attempt = 0; attempt < attempts && stillChecking < BLOCKED; attempt++) {
            stillChecking = checksStillWaitingAfterAPingPong(Files.createDirectory(dir.resolve("attempt-" + attempt)));
        }
        assertEquals(BLOCKED, stillChecking, "checks still waiting after the ping-pong, in the best of " + attempts
                + " tries; with carriers held the ping-pong would have waited for them");
    }

    private long checksStillWaitingAfterAPingPong(Path attemptDir) throws Exception {
        Path real = Files.createDirectory(attemptDir.resolve("real"));
        Path link = Files.createSymbolicLink(attemptDir.resolve("link"), real);
        List<UnixServerSocket> servers = new ArrayList<>();
        List<UnixSocket> queued = new ArrayList<>();
        try {
            List<Thread> threads = new ArrayList<>();
            List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            for (int i = 0; i <= BLOCKED; i++) {
                UnixServerSocket server = UnixServerSocket.bind(UnixSocketAddress.path(real.resolve(i + ".sock")));
                servers.add(server);
                for (int q = 0; q < QUEUE_FULL; q++) {
                    queued.add(UnixSocket.connect(server.address()));
                }
            }
            // One check first, on this thread, of a server of its own: the JDK's first loading of the
            // classes that a check uses, by many virtual threads at once, would pin them.
            assertThrows(UnixIOException.class, () -> UnixServerSocket.bind(
                    UnixSocketAddress.path(link.resolve(BLOCKED + ".sock")), BindOption.REPLACE_STALE_SOCKET));
            for (int i = 0; i < BLOCKED; i++) {
                UnixSocketAddress throughLink = UnixSocketAddress.path(link.resolve(i + ".sock"));
                CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                threads.add(start("stale-check-" + i, outcome,
                        () -> UnixServerSocket.bind(throughLink, BindOption.REPLACE_STALE_SOCKET).close()));
                outcomes.add(outcome);
            }
            awaitParked(threads);
            pingPong(10, "while " + BLOCKED + " stale-socket checks wait");
            long stillChecking = threads.stream().filter(Thread::isAlive).count();
            for (Throwable outcome : outcomes(outcomes)) {
                assertInstanceOf(UnixIOException.class, outcome, () -> "a live server's file: " + outcome);
                assertEquals(TestSupport.EADDRINUSE, ((UnixIOException) outcome).errno());
            }
            return stillChecking;
        } finally {
            for (UnixSocket socket : queued) {
                socket.close();
            }
            for (UnixServerSocket server : servers) {
                server.close();
            }
        }
    }

    /** Proves that the recording sees a pinned park: on JDK 21 to 23 a park inside a monitor pins. */
    @Test
    void theRecordingSeesAVirtualThreadPinnedInAMonitor() throws Exception {
        assumeVirtualThreads();
        assumeTrue(VirtualThreadFixtures.javaFeature() < 24, "from JDK 24 on a monitor no longer pins a virtual thread");
        try (VirtualThreadFixtures.PinnedEvents probe = new VirtualThreadFixtures.PinnedEvents()) {
            Object monitor = new Object();
            CompletableFuture<Throwable> outcome = new CompletableFuture<>();
            start(PROBE, outcome, () -> {
                synchronized (monitor) {
                    Thread.sleep(10);
                }
            });
            assertNull(outcome.get(HANG.toMillis(), TimeUnit.MILLISECONDS));
            List<String> events = probe.stop(null);
            assertTrue(events.stream().anyMatch(e -> e.startsWith(PROBE)), () -> "events: " + events);
        }
    }

    /** Sockets close asynchronously where a connect finishes after its thread left: wait for the count. */
    private static void awaitSockets(int expected) throws InterruptedException, IOException {
        long deadline = System.nanoTime() + HANG.toNanos();
        while (TestSupport.openSockets() != expected) {
            assertTrue(System.nanoTime() < deadline, "sockets open: " + TestSupport.openSockets() + ", expected " + expected);
            Thread.sleep(20);
        }
    }
}
