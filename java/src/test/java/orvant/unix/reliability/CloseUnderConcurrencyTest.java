package orvant.unix.reliability;

import static orvant.unix.TestSupport.assertSocketClosed;
import static orvant.unix.TestSupport.everyUseOfASocket;
import static orvant.unix.TestSupport.openSockets;
import static orvant.unix.TestSupport.socketNumbers;
import static orvant.unix.TestSupport.targetOf;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.net.SocketException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import orvant.unix.TestSupport.NamedUse;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/** Closing a socket while other threads are blocked in it, are about to call in, or call in late. */
class CloseUnderConcurrencyTest {
    private static final String CLOSED = "Socket closed";
    private static final long HANG_MILLIS = 20_000;

    @TempDir
    Path directory;

    private static UnixSocketAddress freshName() {
        return UnixSocketAddress.abstractName("tarvel-close-" + ProcessHandle.current().pid() + "-" + System.nanoTime());
    }

    /** A connected pair, client first. */
    private static UnixSocket[] pair(UnixServerSocket server) throws IOException {
        UnixSocket client = UnixSocket.connect(server.address());
        return new UnixSocket[] {client, server.accept()};
    }

    /**
     * What a blocked thread does; each must end by SocketException("Socket
     * closed") once another thread closes its socket: the close wakes it in its
     * wait or in its system call. A read never takes the close for the peer's
     * end of stream (-1). The suites' one test of that.
     */
    enum Blocked {
        ACCEPT, READ, READ_BYTE, READ_WITH_TIMEOUT, READ_BYTE_WITH_TIMEOUT, READ_BYTE_WITH_THE_LONGEST_TIMEOUT,
        RECEIVE_CREDENTIALS, WRITE, GATHERED_WRITE
    }

    @ParameterizedTest
    @EnumSource(Blocked.class)
    void aBlockedCallEndsWhenItsSocketIsClosed(Blocked call) throws Exception {
        int before = openSockets();
        try (UnixServerSocket server = UnixServerSocket.bind(freshName())) {
            UnixSocket[] sockets = call == Blocked.ACCEPT ? null : pair(server);
            List<Thread> threads = new ArrayList<>();
            List<Throwable> outcomes = java.util.Collections.synchronizedList(new ArrayList<>());
            int blockedThreads = call == Blocked.ACCEPT ? 4 : 1;
            for (int i = 0; i < blockedThreads; i++) {
                Thread thread = new Thread(() -> {
                    try {
                        block(call, server, sockets == null ? null : sockets[0]);
                        outcomes.add(new AssertionError(call + " returned"));
                    } catch (Throwable t) {
                        outcomes.add(t);
                    }
                }, "blocked-" + call + "-" + i);
                threads.add(thread);
                thread.start();
            }
            Thread.sleep(200);  // long enough for every thread to be inside its system call
            if (call == Blocked.ACCEPT) {
                server.close();
            } else {
                sockets[0].close();
            }
            for (Thread thread : threads) {
                thread.join(HANG_MILLIS);
                assertFalse(thread.isAlive(), thread.getName() + " still blocked after the close");
            }
            assertEquals(blockedThreads, outcomes.size());
            for (Throwable outcome : outcomes) {
                assertEquals(SocketException.class, outcome.getClass(), () -> "outcome of " + call + ": " + outcome);
                assertEquals(CLOSED, outcome.getMessage());
            }
            if (sockets != null) {
                sockets[1].close();
            }
        }
        assertEquals(before, openSockets(), "sockets left open");
    }

    /** Never returns normally: each call ends by the close's SocketException. */
    private static void block(Blocked call, UnixServerSocket server, UnixSocket socket) throws IOException {
        switch (call) {
            case ACCEPT -> {
                server.accept().close();
                fail("accept returned a connection");
            }
            case READ -> fail("read returned " + socket.getInputStream().read(new byte[100]));
            case READ_BYTE -> fail("read returned " + socket.getInputStream().read());
            case READ_WITH_TIMEOUT -> {
                socket.setSoTimeout(60_000);
                fail("read returned " + socket.getInputStream().read(new byte[100]));
            }
            case READ_BYTE_WITH_TIMEOUT -> {
                socket.setSoTimeout(60_000);
                fail("read returned " + socket.getInputStream().read());
            }
            case READ_BYTE_WITH_THE_LONGEST_TIMEOUT -> {
                socket.setSoTimeout(Integer.MAX_VALUE);
                fail("read returned " + socket.getInputStream().read());
            }
            case RECEIVE_CREDENTIALS -> {
                socket.setPassCredentials(true);
                socket.receiveCredentials();
            }
            case WRITE -> {
                byte[] chunk = new byte[1 << 20];
                while (true) {
                    socket.getOutputStream().write(chunk);  // the peer never reads: the buffer fills
                }
            }
            case GATHERED_WRITE -> {
                byte[][] chunks = {new byte[1 << 19], new byte[1 << 19]};
                while (true) {
                    socket.getOutputStream().write(chunks);
                }
            }
        }
    }

    /**
     * Threads calling in a loop while another thread closes the socket at a
     * random moment: every call either works, meets end of stream, or throws
     * SocketException("Socket closed"); none hangs and no descriptor stays open.
     */
    @Test
    void callsRacingACloseEndCleanly() throws Exception {
        int before = openSockets();
        AtomicInteger calls = new AtomicInteger();
        int rounds = 200;
        for (int round = 0; round < rounds; round++) {
            try (UnixServerSocket server = UnixServerSocket.bind(freshName())) {
                UnixSocket[] sockets = pair(server);
                UnixSocket socket = sockets[0];
                AtomicReference<Throwable> unexpected = new AtomicReference<>();
                List<Thread> threads = new ArrayList<>();
                for (int kind = 0; kind < 5; kind++) {
                    int which = kind;
                    threads.add(new Thread(() -> {
                        try {
                            while (true) {
                                calls.incrementAndGet();
                                switch (which) {
                                    case 0 -> socket.getOutputStream().write(new byte[1000]);
                                    case 1 -> {
                                        if (socket.getInputStream().read(new byte[100]) == -1) {
                                            return;
                                        }
                                    }
                                    case 2 -> socket.peerCredentials();
                                    case 3 -> socket.getOutputStream().write(new byte[][] {new byte[10], new byte[20]});
                                    default -> socket.setSoTimeout(1 + ThreadLocalRandom.current().nextInt(5));
                                }
                            }
                        } catch (java.net.SocketTimeoutException e) {
                            // a read's own short timeout passed first
                        } catch (SocketException e) {
                            if (!CLOSED.equals(e.getMessage())) {
                                unexpected.compareAndSet(null, e);
                            }
                        } catch (Throwable t) {
                            unexpected.compareAndSet(null, t);
                        }
                    }));
                }
                // the peer echoes nothing but keeps reading, so writers do not all block
                Thread drain = new Thread(() -> {
                    byte[] sink = new byte[1 << 16];
                    try {
                        while (sockets[1].getInputStream().read(sink) != -1) {
                            sockets[1].getOutputStream().write(sink, 0, 10);
                        }
                    } catch (IOException ignored) {
                        // the peer's end is closed below
                    }
                });
                drain.start();
                threads.forEach(Thread::start);
                Thread.sleep(ThreadLocalRandom.current().nextInt(3));
                socket.close();
                for (Thread thread : threads) {
                    thread.join(HANG_MILLIS);
                    assertFalse(thread.isAlive(), "a caller hangs after the close");
                }
                sockets[1].close();
                drain.join(HANG_MILLIS);
                assertFalse(drain.isAlive(), "the peer's reader hangs after its close");
                if (unexpected.get() != null) {
                    throw new AssertionError("a call racing the close failed otherwise", unexpected.get());
                }
            }
        }
        assertEquals(before, openSockets(), "sockets left open");
        Figures.print("close-race", "rounds=" + rounds + " calls=" + calls.get());
    }

    /**
     * The race of a reused number: close a socket, let a new file take its
     * descriptor number, then call the old object. Every call must throw
     * SocketException("Socket closed") and leave the new file as it was.
     */
    @Test
    void aLateCallOnAClosedSocketNeverReachesTheFileThatTookItsNumber() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(freshName())) {
            for (int attempt = 0; ; attempt++) {
                Set<Integer> before = socketNumbers();
                UnixSocket client = UnixSocket.connect(server.address());
                Set<Integer> opened = socketNumbers();
                opened.removeAll(before);
                try (UnixSocket peer = server.accept()) {
                    var in = client.getInputStream();
                    var out = client.getOutputStream();
                    client.close();
                    Path file = directory.resolve("reused-" + attempt);
                    Files.write(file, "untouched".getBytes(StandardCharsets.US_ASCII));
                    try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
                        int number = opened.size() == 1 ? opened.iterator().next() : -1;
                        if (number == -1 || !file.toRealPath().equals(targetOf(number))) {
                            assertTrue(attempt < 50, "the new file never took the closed socket's number");
                            continue;  // another thread of the VM took the number first: try again
                        }
                        for (NamedUse late : everyUseOfASocket()) {
                            assertSocketClosed(() -> late.use().on(client, in, out));
                        }
                        client.close();
                        in.close();
                        out.close();
                        assertTrue(channel.isOpen());
                        assertEquals(file.toRealPath(), targetOf(number), "the new file lost its number");
                        assertEquals(0, channel.position());
                        ByteBuffer content = ByteBuffer.allocate(64);
                        channel.read(content);
                        assertArrayEquals("untouched".getBytes(StandardCharsets.US_ASCII),
                                java.util.Arrays.copyOf(content.array(), content.position()));
                        assertEquals(-1, peer.getInputStream().read(), "the peer got bytes from late calls");
                        return;
                    }
                }
            }
        }
    }

    /** The same race for a listening socket and a late accept. */
    @Test
    void aLateAcceptOnAClosedServerNeverReachesTheFileThatTookItsNumber() throws Exception {
        for (int attempt = 0; ; attempt++) {
            Set<Integer> before = socketNumbers();
            UnixServerSocket server = UnixServerSocket.bind(freshName());
            Set<Integer> opened = socketNumbers();
            opened.removeAll(before);
            server.close();
            Path file = directory.resolve("reused-by-server-" + attempt);
            Files.write(file, new byte[] {42});
            try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
                int number = opened.size() == 1 ? opened.iterator().next() : -1;
                if (number == -1 || !file.toRealPath().equals(targetOf(number))) {
                    assertTrue(attempt < 50, "the new file never took the closed server's number");
                    continue;
                }
                SocketException e = assertThrows(SocketException.class, server::accept);
                assertEquals(CLOSED, e.getMessage());
                server.close();
                assertTrue(channel.isOpen());
                assertEquals(file.toRealPath(), targetOf(number));
                assertEquals(1, channel.size());
                return;
            }
        }
    }

    /**
     * A peer-credentials query that a close overtakes: the library asks for
     * pid, uid and gid one by one, and a new connection is made in between.
     * The query must fail as closed rather than return ids that may belong to
     * the new connection's peer. The close waits for the calls under way, so
     * the number stays the query's until it leaves, and the new connection
     * gets another.
     */
    @Test
    void aPeerCredentialsQueryOvertakenByACloseReportsTheClose() throws Exception {
        Child child = Child.run(null, List.of(), java.util.Map.of("LD_PRELOAD", Child.preload().toString(),
                "TARVEL_PRELOAD_PEERCRED_PAUSE_MS", "300"), "peer-credentials-overtaken-by-close");
        assertEquals(0, child.exitCode, child::toString);
        assertTrue(child.out.contains("number-reused=false"), () -> "the number went otherwise: " + child);
        assertTrue(child.out.contains("outcome=java.net.SocketException:_Socket_closed"), child::toString);
    }
}
