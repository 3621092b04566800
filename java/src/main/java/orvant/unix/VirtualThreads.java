package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.net.SocketException;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Consumer;

/**
 * Virtual threads (JDK 21 and later), and the platform threads that wait in
 * the kernel for them. Every system call of the library blocks the thread
 * that makes it, and a virtual thread blocked in native code holds its
 * carrier: with all carriers held, no other virtual thread runs. So a virtual
 * thread never makes a call that may wait: it hands the call to a platform
 * thread of a shared pool and parks until the call is done. The pool's
 * threads are daemons with small stacks, made as needed and ended after
 * {@value #KEEP_ALIVE_SECONDS} s without work.
 *
 * <p>An interrupt ends such a wait as it does for {@code java.net.Socket} on a
 * virtual thread: the socket is closed, which ends the call, and the call
 * throws {@code SocketException("Closed by interrupt")} with the interrupt
 * status still set. A call that had finished when the interrupt was seen
 * keeps its result.
 */
final class VirtualThreads {
    static final String CLOSED_BY_INTERRUPT = "Closed by interrupt";
    static final int KEEP_ALIVE_SECONDS = 5;
    /** Enough for the pool's frames and a native call; the VM raises it to its own minimum if that is more. */
    private static final long WAITER_STACK_BYTES = 256 * 1024;

    /** {@code Thread.isVirtual()}, looked up once: JDK 17 has none, and every thread there is a platform thread. */
    private static final MethodHandle IS_VIRTUAL = isVirtualLookup();

    private VirtualThreads() {
    }

    /** A call that a platform thread makes for a virtual thread. */
    interface Blocking<T> {
        T call() throws IOException;
    }

    /** Whether the calling thread is a virtual thread. */
    static boolean isCurrent() {
        try {
            return (boolean) IS_VIRTUAL.invokeExact(Thread.currentThread());
        } catch (Throwable e) {
            throw new AssertionError("Thread.isVirtual failed", e);
        }
    }

    /**
     * Runs {@code call} on a platform thread while the calling virtual
     * thread parks, and returns what it returned or throws what it threw.
     * An interrupt while the call runs, or an interrupt status already set,
     * closes {@code owner}, which ends the call, and throws {@link
     * #closedByInterrupt}; {@code discard} gets what the call returned all the
     * same (an accepted connection, which nobody will use). Without an owner
     * (a connect, which has no socket yet) the call is left to finish on its
     * own, and {@code discard} gets what it returns then.
     */
    static <T> T runElsewhere(Blocking<T> call, Closeable owner, Consumer<T> discard) throws IOException {
        if (Thread.currentThread().isInterrupted()) {
            throw closeByInterrupt(owner, null);
        }
        Handoff<T> handoff = new Handoff<>(call, discard);
        Waiters.POOL.execute(handoff);
        boolean interrupted = false;
        boolean closedByInterrupt = false;
        while (!handoff.isDone()) {
            LockSupport.park(handoff);
            if (Thread.interrupted()) {
                interrupted = true;
                if (owner == null) {
                    if (handoff.abandon()) {
                        Thread.currentThread().interrupt();
                        throw closedByInterrupt(null);
                    }
                } else if (!closedByInterrupt && !handoff.isDone()) {
                    closeQuietly(owner);  // ends the call
                    closedByInterrupt = true;
                }
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
        if (closedByInterrupt) {
            if (handoff.failure == null && handoff.value != null && discard != null) {
                discard.accept(handoff.value);
            }
            throw closedByInterrupt(handoff.failure);
        }
        return handoff.result();
    }

    /**
     * Takes {@code lock}. A virtual thread that must wait for it can be
     * interrupted, which closes {@code owner} and throws {@link #closedByInterrupt};
     * a platform thread waits as for a monitor.
     */
    static void lock(ReentrantLock lock, Closeable owner) throws IOException {
        if (lock.tryLock()) {
            return;
        }
        if (!isCurrent()) {
            lock.lock();
            return;
        }
        try {
            lock.lockInterruptibly();
        } catch (InterruptedException e) {
            throw closeByInterrupt(owner, e);
        }
    }

    /** Closes {@code owner} for an interrupt seen before any call was made, and says so; the status stays set. */
    static SocketException closeByInterrupt(Closeable owner, Throwable cause) {
        Thread.currentThread().interrupt();
        closeQuietly(owner);
        return closedByInterrupt(cause);
    }

    static SocketException closedByInterrupt(Throwable cause) {
        SocketException e = new SocketException(CLOSED_BY_INTERRUPT);
        if (cause != null) {
            e.initCause(cause);
        }
        return e;
    }

    /** How many of the pool's platform threads are making a call now; for the tests' figures. */
    static int busyPlatformThreads() {
        return Waiters.POOL.getActiveCount();
    }

    private static void closeQuietly(Closeable owner) {
        if (owner == null) {
            return;
        }
        try {
            owner.close();
        } catch (IOException e) {
            // the socket is marked closed whatever the kernel said
        }
    }

    private static MethodHandle isVirtualLookup() {
        try {
            return MethodHandles.publicLookup().findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return MethodHandles.dropArguments(MethodHandles.constant(boolean.class, false), 0, Thread.class);
        }
    }

    /** One call handed to a platform thread, and the virtual thread that waits for it. */
    private static final class Handoff<T> implements Runnable {
        private static final int RUNNING = 0;
        private static final int DONE = 1;
        private static final int ABANDONED = 2;

        private final Thread caller = Thread.currentThread();
        private final Blocking<T> call;
        private final Consumer<T> discard;
        private final AtomicInteger state = new AtomicInteger(RUNNING);
        /** Written before the state leaves RUNNING, read after. */
        private T value;
        private Throwable failure;

        Handoff(Blocking<T> call, Consumer<T> discard) {
            this.call = call;
            this.discard = discard;
        }

        @Override
        public void run() {
            try {
                value = call.call();
            } catch (Throwable e) {
                failure = e;
            }
            if (state.compareAndSet(RUNNING, DONE)) {
                LockSupport.unpark(caller);
            } else if (value != null && discard != null) {
                discard.accept(value);  // abandoned: nobody waits for it any more
            }
        }

        boolean isDone() {
            return state.get() == DONE;
        }

        /** True if the call was still running and is now left to itself. */
        boolean abandon() {
            return state.compareAndSet(RUNNING, ABANDONED);
        }

        T result() throws IOException {
            if (failure == null) {
                return value;
            }
            if (failure instanceof IOException io) {
                throw io;
            }
            if (failure instanceof RuntimeException runtime) {
                throw runtime;
            }
            throw (Error) failure;
        }
    }

    /** The pool, made on first use: a program without virtual threads never starts it. */
    private static final class Waiters {
        private static final AtomicInteger NUMBER = new AtomicInteger();
        private static final ThreadFactory FACTORY = task -> {
            Thread thread = new Thread(null, task, "tarvel-waiter-" + NUMBER.incrementAndGet(), WAITER_STACK_BYTES);
            thread.setDaemon(true);
            return thread;
        };
        /** A thread per call that waits, idle ones reused: the calls block, so none may queue behind another. */
        static final ThreadPoolExecutor POOL = new ThreadPoolExecutor(0, Integer.MAX_VALUE, KEEP_ALIVE_SECONDS,
                TimeUnit.SECONDS, new SynchronousQueue<>(), FACTORY);
    }
}
