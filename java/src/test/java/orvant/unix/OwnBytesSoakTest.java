package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.net.SocketException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * No byte ever reaches or comes from another connection, however closes race
 * the calls under way while the kernel hands the closed numbers to the next
 * sockets at once:
 * <ul>
 * <li>busy connections stream frames of (their own id, a counter): a reader
 *     checks every byte against its own connection's sequence, so a byte
 *     lost to another connection or taken from one shows as a wrong id or a
 *     gap;
 * <li>quiet connections, whose peers never send, are read while closes come:
 *     any byte a quiet read returns came from another connection;
 * <li>servers are closed while their acceptors wait, and each client
 *     greets with the id of the server it connected to: an accept that
 *     reached another server's number would take a stranger's greeting.
 * </ul>
 * Each runs on platform and on virtual threads; {@code -Dtarvel.soak=true}
 * runs it for a minute instead of a few seconds.
 */
class OwnBytesSoakTest {
    private static final long SOAK_NANOS = TimeUnit.SECONDS.toNanos(Boolean.getBoolean("tarvel.soak") ? 60 : 4);
    private static final int BUSY = 12;
    private static final int QUIET = 12;
    private static final int SERVERS = 4;
    /** A frame: the connection's id, then the frame's counter, each four bytes big-endian. */
    private static final int FRAME = 8;
    private static final int FRAMES_PER_WRITE = 64;

    private final AtomicInteger ids = new AtomicInteger(1);
    private final AtomicLong bytesChecked = new AtomicLong();
    private final AtomicLong greetingsChecked = new AtomicLong();
    /** What each thread ended with: null when it ended as a closed socket's calls may. */
    private final ConcurrentLinkedQueue<Throwable> failures = new ConcurrentLinkedQueue<>();
    private final List<Thread> threads = new ArrayList<>();
    private String kind;

    @ParameterizedTest
    @ValueSource(strings = {"platform", "virtual"})
    void everyByteIsItsOwnConnections(String threadKind) throws Exception {
        if (threadKind.equals("virtual")) {
            VirtualThreadFixtures.assumeVirtualThreads();
        }
        kind = threadKind;
        int socketsBefore = TestSupport.openSockets();
        try (UnixServerSocket pairs = UnixServerSocket.bind(TestSupport.uniqueAbstractName())) {
            List<UnixSocket[]> busy = new ArrayList<>();
            List<UnixSocket[]> quiet = new ArrayList<>();
            List<UnixServerSocket> servers = new ArrayList<>();
            for (int i = 0; i < BUSY; i++) {
                busy.add(busyPair(pairs));
            }
            for (int i = 0; i < QUIET; i++) {
                quiet.add(quietPair(pairs));
            }
            for (int i = 0; i < SERVERS; i++) {
                servers.add(server());
            }
            List<UnixServerSocket> live = new CopyOnWriteArrayList<>(servers);
            AtomicBoolean connecting = new AtomicBoolean(true);
            start("connector", () -> connectAll(live, connecting));

            ThreadLocalRandom random = ThreadLocalRandom.current();
            long end = System.nanoTime() + SOAK_NANOS;
            while (System.nanoTime() < end && failures.isEmpty()) {
                int i = random.nextInt(BUSY + QUIET + SERVERS);
                if (i < BUSY) {
                    UnixSocket[] pair = busy.set(i, busyPair(pairs));
                    pair[random.nextInt(2)].close();  // the writer's end or the reader's, while bytes stream
                    pair[0].close();
                    pair[1].close();
                } else if (i < BUSY + QUIET) {
                    UnixSocket[] pair = quiet.set(i - BUSY, quietPair(pairs));
                    pair[1].close();  // the end that is read
                    pair[0].close();
                } else {
                    UnixServerSocket next = server();
                    UnixServerSocket old = servers.set(i - BUSY - QUIET, next);
                    live.add(next);
                    live.remove(old);
                    old.close();
                }
                Thread.sleep(0, 100_000);
            }
            connecting.set(false);
            for (UnixSocket[] pair : busy) {
                pair[0].close();
                pair[1].close();
            }
            for (UnixSocket[] pair : quiet) {
                pair[0].close();
                pair[1].close();
            }
            for (UnixServerSocket server : servers) {
                server.close();
            }
            for (Thread thread : threads) {
                thread.join(VirtualThreadFixtures.HANG.toMillis());
                assertFalse(thread.isAlive(), thread.getName() + " still runs after every socket was closed");
            }
        }
        Throwable first = failures.peek();
        if (first != null) {
            throw new AssertionError(failures.size() + " thread(s) failed on " + kind + " threads; the first:", first);
        }
        assertTrue(bytesChecked.get() > 0, "bytes went through");
        assertTrue(greetingsChecked.get() > 0, "connections were accepted");
        assertEquals(socketsBefore, TestSupport.openSockets(), "sockets left open");
        System.out.printf("tarvel-figures own-bytes-soak: %s threads, %d bytes and %d greetings checked%n", kind,
                bytesChecked.get(), greetingsChecked.get());
    }

    /** A connection whose client end streams frames that the accepted end checks. */
    private UnixSocket[] busyPair(UnixServerSocket server) throws IOException {
        int id = ids.getAndIncrement();
        UnixSocket writing = UnixSocket.connect(server.address());
        UnixSocket reading = server.accept();
        start("writer-" + id, () -> write(writing, id));
        start("reader-" + id, () -> readOwn(reading, id));
        return new UnixSocket[] {writing, reading};
    }

    /** A connection whose client end never sends, while its accepted end is read. */
    private UnixSocket[] quietPair(UnixServerSocket server) throws IOException {
        UnixSocket silent = UnixSocket.connect(server.address());
        UnixSocket reading = server.accept();
        start("quiet-reader", () -> {
            int n = reading.getInputStream().read(new byte[512]);
            if (n != -1) {
                throw new AssertionError("a quiet connection's read returned " + n + " byte(s) its peer never sent");
            }
        });
        return new UnixSocket[] {silent, reading};
    }

    /** A server whose acceptor checks that each client greets it with its own id. */
    private UnixServerSocket server() throws IOException {
        int id = ids.getAndIncrement();
        UnixServerSocket server = UnixServerSocket.bind(UnixSocketAddress.abstractName(
                "tarvel-own-bytes-" + ProcessHandle.current().pid() + "-" + id));
        start("acceptor-" + id, () -> {
            while (true) {
                try (UnixSocket peer = server.accept()) {
                    byte[] greeting = peer.getInputStream().readNBytes(4);
                    if (greeting.length == 4 && toInt(greeting, 0) != id) {
                        throw new AssertionError("server " + id + " accepted the client of server " + toInt(greeting, 0));
                    }
                    greetingsChecked.incrementAndGet();
                }
            }
        });
        return server;
    }

    /** Connects to live servers one after another, greeting each with its id. */
    private void connectAll(List<UnixServerSocket> live, AtomicBoolean connecting) {
        ThreadLocalRandom random = ThreadLocalRandom.current();
        while (connecting.get()) {
            List<UnixServerSocket> now = new ArrayList<>(live);
            UnixServerSocket server = now.get(random.nextInt(now.size()));
            int id = Integer.parseInt(server.address().name().substring(server.address().name().lastIndexOf('-') + 1));
            try (UnixSocket client = UnixSocket.connect(server.address())) {
                byte[] greeting = new byte[4];
                putInt(greeting, 0, id);
                client.getOutputStream().write(greeting);
            } catch (IOException e) {
                // the server closed meanwhile (refused, reset, gone): try another
            }
        }
    }

    private static void write(UnixSocket socket, int id) throws IOException {
        byte[] frames = new byte[FRAME * FRAMES_PER_WRITE];
        for (int counter = 0; ; ) {
            for (int f = 0; f < FRAMES_PER_WRITE; f++, counter++) {
                putInt(frames, f * FRAME, id);
                putInt(frames, f * FRAME + 4, counter);
            }
            if (counter % (4 * FRAMES_PER_WRITE) == 0) {
                int half = frames.length / 2;
                socket.getOutputStream().write(new byte[][] {Arrays.copyOf(frames, half),
                    Arrays.copyOfRange(frames, half, frames.length)});
            } else {
                socket.getOutputStream().write(frames);
            }
        }
    }

    private void readOwn(UnixSocket socket, int id) throws IOException {
        InputStream in = socket.getInputStream();
        byte[] buffer = new byte[1000];  // not a multiple of a frame: reads end mid-frame
        byte[] expected = new byte[FRAME];
        for (long position = 0; ; ) {
            int n = in.read(buffer);
            if (n == -1) {
                return;  // the writer's end closed
            }
            for (int i = 0; i < n; i++, position++) {
                int within = (int) (position % FRAME);
                if (within == 0) {
                    putInt(expected, 0, id);
                    putInt(expected, 4, (int) (position / FRAME));
                }
                if (buffer[i] != expected[within]) {
                    throw new AssertionError("connection " + id + ": byte " + position + " is " + buffer[i]
                            + ", not " + expected[within] + " (frame of connection " + id + ", counter "
                            + position / FRAME + ")");
                }
            }
            bytesChecked.addAndGet(n);
        }
    }

    private interface Task {
        void run() throws Exception;
    }

    /**
     * Starts a thread of this run's kind. It may end by its socket's close
     * (SocketException) or by its peer's (EPIPE, ECONNRESET); anything else
     * is a failure.
     */
    private void start(String name, Task task) {
        Thread thread = VirtualThreadFixtures.startOfKind(kind, name, () -> {
            try {
                task.run();
            } catch (SocketException e) {
                // this end was closed
            } catch (UnixIOException e) {
                if (e.errno() != Errno.EPIPE && e.errno() != Errno.ECONNRESET) {
                    failures.add(e);
                }
            } catch (Throwable e) {
                failures.add(e);
            }
        });
        synchronized (threads) {
            threads.add(thread);
        }
    }

    private static void putInt(byte[] array, int at, int value) {
        array[at] = (byte) (value >>> 24);
        array[at + 1] = (byte) (value >>> 16);
        array[at + 2] = (byte) (value >>> 8);
        array[at + 3] = (byte) value;
    }

    private static int toInt(byte[] array, int at) {
        return (array[at] & 0xFF) << 24 | (array[at + 1] & 0xFF) << 16 | (array[at + 2] & 0xFF) << 8 | array[at + 3] & 0xFF;
    }
}
