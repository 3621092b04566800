package orvant.unix;

import static orvant.unix.VirtualThreadFixtures.HANG;
import static orvant.unix.VirtualThreadFixtures.assumeVirtualThreads;
import static orvant.unix.VirtualThreadFixtures.awaitParked;
import static orvant.unix.VirtualThreadFixtures.outcomes;
import static orvant.unix.VirtualThreadFixtures.pingPong;
import static orvant.unix.VirtualThreadFixtures.start;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.Closeable;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintStream;
import java.io.Writer;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * Ten thousand virtual threads of the default scheduler waiting in calls at
 * once, each on its own connection (or, for accept, ten to a server): a
 * ping-pong on one more connection gets through meanwhile; then the other
 * ends wake half of them (a byte, credentials, a drain, a connection) and a
 * close from this thread wakes the rest. The other ends live in a child JVM,
 * so that neither process needs more than about 10,000 descriptors; where
 * the limit is lower, fewer connections, and the figures say so. Nothing is
 * pinned to a carrier (JFR), and the pool's waiting threads end afterwards.
 * Skipped before JDK 21.
 */
class VirtualThreadScaleTest {
    private static final int CONNECTIONS = 10_000;
    private static final int ACCEPTORS_PER_SERVER = 10;
    private static final int WRITE_CHUNK = 8 * 1024;
    /** More than a socket's send buffer holds (about 200 KiB by default): every writer waits. */
    private static final int WRITE_TOTAL = 32 * WRITE_CHUNK;
    private static final int SPARE_DESCRIPTORS = 300;
    /** The pollers, and the JDK's own (the carriers' pool grows by a few, JFR has its threads). */
    private static final int MOST_ADDED_PLATFORM_THREADS = 16;

    private static VirtualThreadFixtures.PinnedEvents pinned;
    private static int connections;

    /** The calls that wait, each with what the other end does to end half of them. */
    enum Waiting {
        READ, RECEIVE_CREDENTIALS, WRITE, ACCEPT
    }

    @BeforeAll
    static void fitAndRecord() throws IOException {
        assumeVirtualThreads();
        long limit = descriptorLimit();
        connections = (int) Math.min(CONNECTIONS, limit - SPARE_DESCRIPTORS - CONNECTIONS / ACCEPTORS_PER_SERVER);
        connections -= connections % (2 * ACCEPTORS_PER_SERVER);
        assertTrue(connections > 0, "a descriptor limit of " + limit + " leaves no room for connections");
        if (connections < CONNECTIONS) {
            System.out.println("tarvel-figures virtual-thread-scale: the descriptor limit (" + limit + ") allows "
                    + connections + " connections, not " + CONNECTIONS + "; raise it (ulimit -Hn) for the full size");
        }
        pinned = new VirtualThreadFixtures.PinnedEvents();
    }

    @AfterAll
    static void noneWasPinnedAndTheWaitingThreadsEnd() throws Exception {
        if (pinned == null) {
            return;
        }
        try (VirtualThreadFixtures.PinnedEvents recording = pinned) {
            List<String> events = recording.stop(null);
            System.out.println("tarvel-figures virtual-thread-scale: jdk=" + Runtime.version().feature()
                    + " pinned-events=" + events.size());
            assertEquals(List.of(), events, "virtual threads pinned to their carriers");
        }
        VirtualThreadFixtures.awaitNoConnectThreads();
    }

    @ParameterizedTest
    @EnumSource(Waiting.class)
    void tenThousandWaitingVirtualThreadsLeaveAPingPongItsCarriers(Waiting call) throws Exception {
        int socketsBefore = TestSupport.openSockets();
        int platformThreadsBefore = platformThreads();
        String prefix = "tarvel-scale-" + ProcessHandle.current().pid() + "-" + call + "-";
        int servers = call == Waiting.ACCEPT ? connections / ACCEPTORS_PER_SERVER : 1;
        List<UnixServerSocket> listening = new ArrayList<>();
        List<UnixSocket> accepted = new ArrayList<>();
        try (OtherEnds others = new OtherEnds()) {
            for (int s = 0; s < servers; s++) {
                listening.add(UnixServerSocket.bind(UnixSocketAddress.abstractName(prefix + s)));
            }
            List<Thread> threads = new ArrayList<>();
            List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            long started = System.nanoTime();
            if (call == Waiting.ACCEPT) {
                warmUp(call, listening.get(0), null, others, prefix);
                for (int i = 0; i < connections; i++) {
                    UnixServerSocket server = listening.get(i % servers);
                    CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                    threads.add(start("acceptor-" + i, outcome, () -> server.accept().close()));
                    outcomes.add(outcome);
                }
            } else {
                others.command("connect " + prefix + " 1 " + connections, () -> {
                    for (int i = 0; i < connections; i++) {
                        accepted.add(listening.get(0).accept());
                    }
                });
                warmUp(call, null, accepted.get(0), others, prefix);
                for (int i = 0; i < connections; i++) {
                    UnixSocket socket = accepted.get(i);
                    if (call == Waiting.RECEIVE_CREDENTIALS) {
                        socket.setPassCredentials(true);
                    }
                    CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                    threads.add(start(call + "-" + i, outcome, () -> block(call, socket, others.pid)));
                    outcomes.add(outcome);
                }
            }
            awaitParked(threads);
            double parkedSeconds = (System.nanoTime() - started) / 1e9;
            pingPong(1_000, "while " + connections + " virtual threads wait in " + call);
            int waiterThreads = VirtualThreadFixtures.busyConnectThreads();
            assertTrue(platformThreads() - platformThreadsBefore <= MOST_ADDED_PLATFORM_THREADS,
                    () -> platformThreads() - platformThreadsBefore + " platform threads added for " + call);

            int half = connections / 2;
            switch (call) {
                case READ -> others.command("send 0 " + half);
                case RECEIVE_CREDENTIALS -> others.command("credentials 0 " + half);
                case WRITE -> others.command("drain 0 " + half + " " + WRITE_TOTAL);
                case ACCEPT -> others.command("connect " + prefix + " " + servers + " " + ACCEPTORS_PER_SERVER / 2);
            }
            // The first half (for accept: half of each server's acceptors, whichever the kernel woke) is done.
            long done = 0;
            for (CompletableFuture<Throwable> outcome : call == Waiting.ACCEPT ? outcomes : outcomes.subList(0, half)) {
                if (call == Waiting.ACCEPT) {
                    if (outcome.isDone()) {
                        done++;
                    }
                    continue;
                }
                Throwable failure = outcome.get(HANG.toMillis(), TimeUnit.MILLISECONDS);
                assertNull(failure, () -> call + " woken by the other end ended otherwise: " + failure);
                done++;
            }
            if (call == Waiting.ACCEPT) {
                done = awaitDone(outcomes, half);
            }
            for (UnixSocket socket : accepted) {
                socket.close();
            }
            for (UnixServerSocket server : listening) {
                server.close();
            }
            int endedByClose = 0;
            for (Throwable outcome : outcomes(outcomes)) {
                if (outcome == null) {
                    continue;
                }
                assertInstanceOf(SocketException.class, outcome, () -> call + " ended otherwise: " + outcome);
                assertEquals(Descriptor.CLOSED, outcome.getMessage());
                endedByClose++;
            }
            assertEquals(connections - half, endedByClose, "calls that the close ended");
            assertEquals(half, done, "calls that the other end ended");
            others.command("close");
            System.out.printf("tarvel-figures virtual-thread-scale: %s waiting=%d parked-in-s=%.1f platform-threads-waiting=%d"
                    + " rss-mib=%d%n", call, connections, parkedSeconds, waiterThreads, residentMib());
        } finally {
            for (UnixSocket socket : accepted) {
                socket.close();
            }
            for (UnixServerSocket server : listening) {
                server.close();
            }
        }
        assertEquals(socketsBefore, TestSupport.openSockets(), "sockets left open");
    }

    /**
     * As many idle readers as the descriptor limit allows (the other ends in
     * the child JVM), still no more than a few platform threads, and a
     * ping-pong gets through.
     */
    @Test
    void asManyIdleReadersAsDescriptorsAllowCostNoPlatformThreadEach() throws Exception {
        int readers = (int) (descriptorLimit() - 2 * SPARE_DESCRIPTORS);
        int socketsBefore = TestSupport.openSockets();
        int platformThreadsBefore = platformThreads();
        String prefix = "tarvel-scale-" + ProcessHandle.current().pid() + "-limit-";
        List<UnixSocket> accepted = new ArrayList<>();
        try (OtherEnds others = new OtherEnds(); UnixServerSocket server = UnixServerSocket.bind(UnixSocketAddress.abstractName(prefix + 0))) {
            others.command("connect " + prefix + " 1 " + readers, () -> {
                for (int i = 0; i < readers; i++) {
                    accepted.add(server.accept());
                }
            });
            warmUp(Waiting.READ, null, accepted.get(0), others, prefix);
            List<Thread> threads = new ArrayList<>();
            List<CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            for (UnixSocket socket : accepted) {
                CompletableFuture<Throwable> outcome = new CompletableFuture<>();
                threads.add(start("reader", outcome, () -> block(Waiting.READ, socket, others.pid)));
                outcomes.add(outcome);
            }
            awaitParked(threads);
            pingPong(1_000, "while " + readers + " virtual threads wait in a read");
            int added = platformThreads() - platformThreadsBefore;
            assertTrue(added <= MOST_ADDED_PLATFORM_THREADS, () -> added + " platform threads added for " + readers + " readers");
            others.command("send 0 " + readers);
            for (Throwable outcome : outcomes(outcomes)) {
                assertNull(outcome);
            }
            System.out.printf("tarvel-figures virtual-thread-scale: idle readers at the descriptor limit: %d, platform"
                    + " threads added %d, rss-mib=%d%n", readers, added, residentMib());
            others.command("close");
        } finally {
            for (UnixSocket socket : accepted) {
                socket.close();
            }
        }
        assertEquals(socketsBefore, TestSupport.openSockets(), "sockets left open");
    }

    /** The live platform threads (virtual threads are not among them). */
    private static int platformThreads() {
        return Thread.getAllStackTraces().size();
    }

    /** Blocks in the call until the other end or a close ends it. */
    private static void block(Waiting call, UnixSocket socket, long peerPid) throws IOException {
        switch (call) {
            case READ -> {
                int b = socket.getInputStream().read();
                if (b == -1) {
                    throw new SocketException(Descriptor.CLOSED);  // end of stream: the close came first
                }
            }
            case RECEIVE_CREDENTIALS -> {
                CredentialsMessage message = socket.receiveCredentials();
                assertEquals(peerPid, message.credentials().orElseThrow().pid(), "the sender's pid");
            }
            case WRITE -> {
                byte[] chunk = new byte[WRITE_CHUNK];
                for (int sent = 0; sent < WRITE_TOTAL; sent += chunk.length) {
                    socket.getOutputStream().write(chunk);
                }
            }
            case ACCEPT -> throw new AssertionError("accept has no socket to block on");
        }
    }

    /**
     * One call of the kind through all its steps before many virtual threads
     * make it at once: the JDK's first loading of a class, by many virtual
     * threads at a time, pins them, and would hide the library's own waits.
     */
    private static void warmUp(Waiting call, UnixServerSocket server, UnixSocket socket, OtherEnds others, String prefix)
            throws Exception {
        if (call == Waiting.RECEIVE_CREDENTIALS) {
            socket.setPassCredentials(true);
        }
        CompletableFuture<Throwable> outcome = new CompletableFuture<>();
        Thread thread = start("warm-up", outcome,
                () -> {
                    if (call == Waiting.ACCEPT) {
                        server.accept().close();
                    } else {
                        block(call, socket, others.pid);
                    }
                });
        awaitParked(List.of(thread));
        switch (call) {
            case READ -> others.command("send 0 1");
            case RECEIVE_CREDENTIALS -> others.command("credentials 0 1");
            case WRITE -> others.command("drain 0 1 " + WRITE_TOTAL);
            case ACCEPT -> others.command("connect " + prefix + " 1 1");
        }
        assertNull(outcome.get(HANG.toMillis(), TimeUnit.MILLISECONDS), "the warm-up call");
    }

    /** Waits until {@code count} of the outcomes are there; returns how many are. */
    private static long awaitDone(List<CompletableFuture<Throwable>> outcomes, int count) throws InterruptedException {
        long deadline = System.nanoTime() + HANG.toNanos();
        while (true) {
            long done = outcomes.stream().filter(CompletableFuture::isDone).count();
            if (done >= count || System.nanoTime() > deadline) {
                return done;
            }
            Thread.sleep(20);
        }
    }

    private static long descriptorLimit() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/limits"))) {
            if (line.startsWith("Max open files")) {
                return Long.parseLong(line.substring("Max open files".length()).trim().split("\\s+")[0]);
            }
        }
        throw new IllegalStateException("no descriptor limit in /proc/self/limits");
    }

    private static long residentMib() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.substring(6).trim().split("\\s+")[0]) / 1024;
            }
        }
        return -1;
    }

    /** The child JVM that holds the other ends, and the commands it takes, one per line. */
    private static final class OtherEnds implements Closeable {
        final long pid;
        private final Process process;
        private final Writer commands;
        private final BlockingQueue<String> replies = new LinkedBlockingQueue<>();
        private final Path errors;

        OtherEnds() throws IOException {
            errors = Files.createTempFile("tarvel-scale-child-", ".err");
            process = TestSupport.childJvm(Peer.class).redirectError(errors.toFile()).start();
            pid = process.pid();
            commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.US_ASCII);
            Thread reader = new Thread(() -> {
                try (BufferedReader lines = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII))) {
                    for (String line; (line = lines.readLine()) != null; ) {
                        replies.add(line);
                    }
                } catch (IOException e) {
                    replies.add("failed " + e);
                }
                replies.add("ended");
            }, "scale-child-output");
            reader.setDaemon(true);
            reader.start();
        }

        void command(String command) throws Exception {
            command(command, () -> { });
        }

        /** Sends the command, runs {@code meanwhile}, and waits for the child to have done it. */
        void command(String command, VirtualThreadFixtures.Task meanwhile) throws Exception {
            commands.write(command + "\n");
            commands.flush();
            meanwhile.run();
            String reply = replies.poll(HANG.toMillis(), TimeUnit.MILLISECONDS);
            if (!("done " + command).equals(reply)) {
                fail("the child answered " + reply + " to " + command + "; its errors: " + Files.readString(errors));
            }
        }

        @Override
        public void close() throws IOException {
            commands.close();
            try {
                if (!process.waitFor(HANG.toMillis(), TimeUnit.MILLISECONDS)) {
                    process.destroyForcibly();
                    fail("the child did not end");
                }
                assertEquals(0, process.exitValue(), () -> "the child failed: " + readErrors());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } finally {
                Files.deleteIfExists(errors);
            }
        }

        private String readErrors() {
            try {
                return Files.readString(errors);
            } catch (IOException e) {
                return e.toString();
            }
        }
    }

    /**
     * The child: connects, sends, drains and closes as it is told on its
     * standard input, on platform threads, and answers each line with
     * {@code done} and the line.
     */
    public static final class Peer {
        private Peer() {
        }

        public static void main(String[] args) throws Exception {
            List<UnixSocket> sockets = new ArrayList<>();
            PrintStream out = System.out;
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
            try {
                for (String line; (line = in.readLine()) != null; ) {
                    String[] words = line.split(" ");
                    switch (words[0]) {
                        case "connect" -> {
                            int servers = Integer.parseInt(words[2]);
                            int each = Integer.parseInt(words[3]);
                            for (int s = 0; s < servers; s++) {
                                UnixSocketAddress address = UnixSocketAddress.abstractName(words[1] + s);
                                for (int i = 0; i < each; i++) {
                                    sockets.add(UnixSocket.connect(address));
                                }
                            }
                        }
                        case "send" -> {
                            for (int i = Integer.parseInt(words[1]); i < Integer.parseInt(words[2]); i++) {
                                sockets.get(i).getOutputStream().write(i);
                            }
                        }
                        case "credentials" -> {
                            for (int i = Integer.parseInt(words[1]); i < Integer.parseInt(words[2]); i++) {
                                sockets.get(i).sendCredentials((byte) i);
                            }
                        }
                        case "drain" -> {
                            byte[] buffer = new byte[1 << 16];
                            int bytes = Integer.parseInt(words[3]);
                            for (int i = Integer.parseInt(words[1]); i < Integer.parseInt(words[2]); i++) {
                                var input = sockets.get(i).getInputStream();
                                for (int got = 0; got < bytes; ) {
                                    int n = input.read(buffer, 0, Math.min(buffer.length, bytes - got));
                                    if (n == -1) {
                                        throw new IOException("end of stream after " + got + " of " + bytes + " bytes");
                                    }
                                    got += n;
                                }
                            }
                        }
                        case "close" -> {
                            for (UnixSocket socket : sockets) {
                                socket.close();
                            }
                            sockets.clear();
                        }
                        default -> throw new IllegalArgumentException(line);
                    }
                    out.println("done " + line);
                    out.flush();
                }
            } finally {
                for (UnixSocket socket : sockets) {
                    socket.close();
                }
            }
        }
    }
}
