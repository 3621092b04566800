package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.net.SocketException;
import java.util.concurrent.ConcurrentLinkedDeque;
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
 * <p>A call that is over at once (a send with room in the buffer) would
 * cost two wake-ups that way, of a platform thread and then of the virtual
 * thread, which take longer than the call. So where there is more than one
 * CPU, up to half as many idle pool threads as CPUs spin for 50 µs before
 * they park, and take a call without being woken; and a virtual thread lets
 * the others run for 20 µs, looking between their turns, before it parks.
 * On a single CPU nobody spins: the spinner would keep the thread it waits
 * for from running.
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

    /**
     * Whether a brief spin may pay: never on a single CPU, where the spinner
     * only keeps the thread it waits for from running.
     */
    static final boolean SPIN = Runtime.getRuntime().availableProcessors() > 1;
    /** How long a virtual thread lets others run before it parks for a handed-off call. */
    private static final long YIELD_NANOS = 20_000;
    /** How long an idle waiting thread spins before it parks. */
    private static final long WAITER_SPIN_NANOS = 50_000;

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
        return runElsewhere(call, owner, discard, SPIN);
    }

    /**
     * Waits as {@link #runElsewhere(Blocking, Closeable, Consumer)} does, for a
     * call that will not be over at once: the caller has looked for what it
     * waits for already, so the virtual thread parks at once instead of
     * letting others run first.
     */
    static void awaitElsewhere(Blocking<?> call, Closeable owner) throws IOException {
        runElsewhere(call, owner, null, false);
    }

    private static <T> T runElsewhere(Blocking<T> call, Closeable owner, Consumer<T> discard, boolean yieldFirst)
            throws IOException {
        if (Thread.currentThread().isInterrupted()) {
            throw closeByInterrupt(owner, null);
        }
        Handoff<T> handoff = new Handoff<>(call, discard);
        Waiters.execute(handoff);
        if (yieldFirst) {
            awaitBriefly(handoff);
        }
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
     * Waits a little for a call that is often done at once (a send with room
     * in the buffer), letting the carrier run other virtual threads
     * meanwhile: parking and being woken would cost more.
     */
    private static void awaitBriefly(Handoff<?> handoff) {
        long until = System.nanoTime() + YIELD_NANOS;
        while (!handoff.isDone() && !Thread.currentThread().isInterrupted() && System.nanoTime() < until) {
            Thread.yield();
        }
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
        return Waiters.BUSY.get();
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

    /**
     * The pool, made on first use: a program without virtual threads never
     * starts it. A thread per call that waits, since the calls block and none
     * may queue behind another. Idle threads are reused, spinning ones first,
     * then the most recently idle; up to {@link #MOST_SPINNING} spin briefly
     * before they park, so that a call that comes soon after the last (the
     * next write of a conversation) needs no wake-up.
     */
    private static final class Waiters {
        private static final AtomicInteger NUMBER = new AtomicInteger();
        /** The idle threads, the most recently idle first. */
        private static final ConcurrentLinkedDeque<Waiter> IDLE = new ConcurrentLinkedDeque<>();
        /** Idle threads that spin now, and so take a call without a wake-up; some may have stopped spinning since. */
        private static final ConcurrentLinkedDeque<Waiter> SPINNERS = new ConcurrentLinkedDeque<>();
        private static final AtomicInteger SPINNING = new AtomicInteger();
        private static final AtomicInteger BUSY = new AtomicInteger();
        /** Half the CPUs: under load the calls come faster than threads wake, and the other half runs the carriers. */
        private static final int MOST_SPINNING = Math.max(1, Runtime.getRuntime().availableProcessors() / 2);

        static void execute(Runnable task) {
            if (takenBy(SPINNERS, task) || takenBy(IDLE, task)) {
                return;
            }
            Waiter waiter = new Waiter(task);
            Thread thread = new Thread(null, waiter, "tarvel-waiter-" + NUMBER.incrementAndGet(), WAITER_STACK_BYTES);
            thread.setDaemon(true);
            waiter.thread = thread;
            thread.start();
        }

        /** Gives {@code task} to the first idle thread of {@code threads} that is still there; false if there is none. */
        private static boolean takenBy(ConcurrentLinkedDeque<Waiter> threads, Runnable task) {
            for (Waiter idle; (idle = threads.pollFirst()) != null; ) {
                if (idle.take(task)) {
                    return true;
                }
            }
            return false;
        }
    }

    /** One of the pool's threads. */
    private static final class Waiter implements Runnable {
        private static final int IDLE = 0;
        private static final int TAKEN = 1;
        private static final int GONE = 2;

        private final AtomicInteger state = new AtomicInteger(TAKEN);
        /** Set once the state is TAKEN, before the thread is unparked. */
        private volatile Runnable task;
        private volatile Thread thread;

        Waiter(Runnable first) {
            task = first;
        }

        /** Gives this idle thread {@code next}; false if it has ended meanwhile. */
        boolean take(Runnable next) {
            if (!state.compareAndSet(IDLE, TAKEN)) {
                return false;
            }
            task = next;
            LockSupport.unpark(thread);
            return true;
        }

        @Override
        public void run() {
            for (Runnable next = task; next != null; next = awaitNext()) {
                task = null;
                Waiters.BUSY.incrementAndGet();
                try {
                    next.run();  // a handoff, which keeps whatever its call throws
                } finally {
                    Waiters.BUSY.decrementAndGet();
                }
            }
        }

        /** The next task, or null once the keep-alive has passed without one. */
        private Runnable awaitNext() {
            state.set(IDLE);
            if (SPIN && Waiters.SPINNING.incrementAndGet() <= Waiters.MOST_SPINNING) {
                Waiters.SPINNERS.offerFirst(this);
                try {
                    long until = System.nanoTime() + WAITER_SPIN_NANOS;
                    while (task == null && state.get() == IDLE && System.nanoTime() < until) {
                        Thread.onSpinWait();
                    }
                } finally {
                    Waiters.SPINNING.decrementAndGet();
                }
                if (state.get() == IDLE) {
                    Waiters.SPINNERS.removeFirstOccurrence(this);
                }
            } else if (SPIN) {
                Waiters.SPINNING.decrementAndGet();
            }
            if (state.get() == IDLE) {
                Waiters.IDLE.offerFirst(this);
            }
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(KEEP_ALIVE_SECONDS);
            while (true) {
                Runnable next = task;
                if (next != null) {
                    return next;
                }
                long left = deadline - System.nanoTime();
                if (left > 0) {
                    LockSupport.parkNanos(this, left);
                } else if (state.compareAndSet(IDLE, GONE)) {
                    // the longest idle are at the far end, where the search starts
                    Waiters.IDLE.removeLastOccurrence(this);
                    return null;
                } else {
                    LockSupport.park(this);  // taken just now: the task is on its way
                }
            }
        }
    }
}
