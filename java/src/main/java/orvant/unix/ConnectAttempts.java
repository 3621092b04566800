package orvant.unix;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.IntConsumer;

/**
 * Connects with a timeout. The kernel cannot cut a connect short, and a
 * connect waits only while the server's listen queue is full, so the connect
 * is made by a platform thread ({@link BlockingCalls}) while the caller waits
 * at most until its deadline. One that completes after its caller has gone
 * is closed at once.
 *
 * <p>At most one timed connect per address waits in the kernel: a connect to
 * an address that another timed connect still waits on (a stalled server)
 * waits for that one to end before it makes its own, so however many
 * attempts time out against a stalled server, one thread and one descriptor
 * wait for it, and a pool that retries does not pile up threads that all
 * connect, and are dropped, when the server recovers.
 */
final class ConnectAttempts {
    private static final ConcurrentHashMap<UnixSocketAddress, Attempt> IN_KERNEL = new ConcurrentHashMap<>();

    private ConnectAttempts() {
    }

    /**
     * The number of a socket connected to {@code address} by {@code open},
     * made before {@code deadline} ({@link System#nanoTime()}); {@code
     * discard} closes one made after the caller has gone.
     *
     * @throws SocketTimeoutException when the deadline passes first
     */
    static int connect(UnixSocketAddress address, Descriptor.Opening open, IntConsumer discard, long deadline,
                       long timeoutMillis) throws IOException {
        try {
            while (true) {
                Attempt mine = new Attempt();
                Attempt earlier = IN_KERNEL.putIfAbsent(address, mine);
                if (earlier != null) {
                    earlier.awaitEnd(deadline);
                    continue;
                }
                try {
                    return BlockingCalls.run(() -> {
                        mine.started = true;
                        try {
                            return Descriptor.open(open);
                        } finally {
                            IN_KERNEL.remove(address, mine);
                            mine.ended.countDown();
                        }
                    }, null, discard::accept, deadline, true);
                } catch (IOException | RuntimeException | Error e) {
                    if (!mine.started) {  // no thread could be had: nothing will end it
                        IN_KERNEL.remove(address, mine);
                        mine.ended.countDown();
                    }
                    throw e;
                }
            }
        } catch (SocketTimeoutException e) {
            throw new SocketTimeoutException("connect to " + address + " timed out after " + timeoutMillis + " ms");
        }
    }

    /** A connect that waits in the kernel, and those that wait for it to end. */
    private static final class Attempt {
        final CountDownLatch ended = new CountDownLatch(1);
        volatile boolean started;

        /** Waits, as a handed-over call does, until the attempt ends or the deadline passes. */
        void awaitEnd(long deadline) throws IOException {
            boolean virtual = VirtualThreads.isCurrent();
            boolean interrupted = false;
            try {
                while (true) {
                    try {
                        if (ended.await(deadline - System.nanoTime(), TimeUnit.NANOSECONDS)) {
                            return;
                        }
                        throw new SocketTimeoutException("timed out");
                    } catch (InterruptedException e) {
                        if (virtual) {
                            throw VirtualThreads.closeByInterrupt(null, e);
                        }
                        interrupted = true;  // a platform thread's connect is not cut short
                    }
                }
            } finally {
                if (interrupted) {
                    Thread.currentThread().interrupt();
                }
            }
        }
    }
}
