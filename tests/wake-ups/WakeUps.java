import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * Whether a Java runtime keeps every wake-up of its virtual threads, without
 * this project's library: PAIRS pairs of virtual threads for SECONDS, each a
 * client that waits 1 to 3 ms for nothing and then for its peer's answer (at
 * most 10 s), as the poller's wake-up test does. "park": bare parks and
 * unparks; "tcp": the JDK's own sockets on loopback, with read timeouts.
 * Prints one line; exits 1 if a pair never ended.
 *
 *   java -cp DIR WakeUps park|tcp PAIRS SECONDS
 */
public final class WakeUps {
    private static final long ANSWER_NANOS = TimeUnit.SECONDS.toNanos(10);

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int pairs = Integer.parseInt(args[1]);
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(Integer.parseInt(args[2]));
        // looked up at run time, so that this compiles for release 17
        ExecutorService virtual = (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        AtomicLong exchanges = new AtomicLong();
        AtomicLong ended = new AtomicLong();
        List<AutoCloseable> open = new ArrayList<>();
        ServerSocket server = mode.equals("tcp") ? new ServerSocket(0, pairs, InetAddress.getLoopbackAddress()) : null;
        for (int i = 0; i < pairs; i++) {
            if (server != null) {
                Socket client = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort());
                Socket peer = server.accept();
                open.add(client);
                open.add(peer);
                virtual.execute(counted(ended, () -> echo(peer)));
                virtual.execute(counted(ended, () -> askOver(client, end, exchanges)));
            } else {
                ParkedPair pair = new ParkedPair();
                virtual.execute(counted(ended, pair::answer));
                virtual.execute(counted(ended, () -> pair.ask(end, exchanges)));
            }
        }
        long giveUp = end + 2 * ANSWER_NANOS;
        while (ended.get() < 2L * pairs && System.nanoTime() < giveUp) {
            Thread.sleep(100);
        }
        boolean all = ended.get() == 2L * pairs;
        System.out.printf("%s %s: %d of %d threads ended, %d exchanges%n",
                all ? "kept" : "LOST", mode, ended.get(), 2L * pairs, exchanges.get());
        for (AutoCloseable c : open) {
            c.close();
        }
        System.exit(all ? 0 : 1);
    }

    interface Body {
        void run() throws Exception;
    }

    /** Counts the thread as ended only if its body returned. */
    private static Runnable counted(AtomicLong ended, Body body) {
        return () -> {
            try {
                body.run();
                ended.incrementAndGet();
            } catch (Exception | AssertionError e) {
                System.err.println(e);
            }
        };
    }

    private static void echo(Socket peer) throws Exception {
        InputStream in = peer.getInputStream();
        OutputStream out = peer.getOutputStream();
        for (int b; (b = in.read()) != -1; ) {
            out.write(b);
        }
    }

    private static void askOver(Socket client, long end, AtomicLong exchanges) throws Exception {
        InputStream in = client.getInputStream();
        OutputStream out = client.getOutputStream();
        for (int n = 0; System.nanoTime() < end; n++) {
            client.setSoTimeout(1 + ThreadLocalRandom.current().nextInt(3));
            try {
                throw new AssertionError("a read with nothing sent returned " + in.read());
            } catch (SocketTimeoutException expected) {
                // waited for nothing, as meant
            }
            client.setSoTimeout((int) TimeUnit.NANOSECONDS.toMillis(ANSWER_NANOS));
            out.write(n);
            if (in.read() != (n & 0xFF)) {
                throw new AssertionError("a wrong answer");
            }
            exchanges.incrementAndGet();
        }
        client.shutdownOutput();
    }

    /** A client and its peer that hand a count over by parks and unparks alone. */
    private static final class ParkedPair {
        private final CountDownLatch started = new CountDownLatch(2);
        private final AtomicInteger asked = new AtomicInteger();
        private final AtomicInteger answered = new AtomicInteger();
        private final AtomicBoolean done = new AtomicBoolean();
        private volatile Thread client;
        private volatile Thread peer;

        void answer() throws InterruptedException {
            peer = Thread.currentThread();
            started.countDown();
            started.await();
            while (!done.get()) {
                if (asked.get() > answered.get()) {
                    answered.incrementAndGet();
                    LockSupport.unpark(client);
                } else {
                    LockSupport.park();  // an ask after the look above has unparked it first
                }
            }
        }

        void ask(long end, AtomicLong exchanges) throws InterruptedException {
            client = Thread.currentThread();
            started.countDown();
            started.await();
            while (System.nanoTime() < end) {
                LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1 + ThreadLocalRandom.current().nextInt(3)));
                int n = asked.incrementAndGet();
                LockSupport.unpark(peer);
                long deadline = System.nanoTime() + ANSWER_NANOS;
                while (answered.get() < n) {
                    if (System.nanoTime() > deadline) {
                        throw new AssertionError("the peer never answered: a lost wake-up");
                    }
                    LockSupport.parkNanos(deadline - System.nanoTime());
                }
                exchanges.incrementAndGet();
            }
            done.set(true);
            LockSupport.unpark(peer);
        }
    }
}
