package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.net.SocketTimeoutException;
import java.util.concurrent.ConcurrentLinkedDeque;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Consumer;

/**
 * The platform threads that make a connect for a caller that must not wait
 * in the kernel itself: a virtual thread (the library's connect makes its
 * socket and connects it in one blocking call, and a virtual thread blocked
 * in native code holds its carrier), a connect with a timeout (the kernel
 * cannot cut a connect short), and the stale-socket check's connect. Every
 * other call of a virtual thread waits in a {@link Poller}. The caller hands
 * the call over and waits for it, with one rule for all of them:
 * <ul>
 * <li><b>Deadline.</b> A caller with a deadline stops waiting when it passes
 *     and gets {@link SocketTimeoutException}; the call is left to finish,
 *     and what it makes then goes to the caller's {@code discard}.
 * <li><b>Interrupt</b>, as {@code java.net.Socket} does: on a virtual thread
 *     an interrupt, or an interrupt status already set, closes the socket the
 *     call is on (which ends the call) and the caller throws {@code
 *     SocketException("Closed by interrupt")} at once with the status still
 *     set; it never waits for the platform thread. A call without a socket
 *     (a connect) is left to finish, and {@code discard} gets what it makes.
 *     On a platform thread an interrupt changes nothing.
 * <li><b>Outcome.</b> The caller gets what the call returned or throws what
 *     it threw.
 * </ul>
 *
 * <p>The threads are daemons with small stacks, one for each call that waits
 * at the moment, reused, and ended after {@value #KEEP_ALIVE_SECONDS} s
 * without work. A call that is over at once (a send with room in the buffer)
 * would cost two wake-ups that way, which take longer than the call. So where
 * there is more than one CPU, up to half as many idle threads as CPUs spin
 * for 50 µs before they park, and take a call without being woken; and the
 * caller looks for the outcome for 20 µs (a virtual thread between the turns
 * of other virtual threads) before it parks. On a single CPU nobody spins:
 * the spinner would keep the thread it waits for from running. When the
 * process may start no more threads (a thread limit), the call fails with an
 * {@code IOException} that says so, and nothing else is harmed.
 */
final class BlockingCalls {
    static final int KEEP_ALIVE_SECONDS = 5;
    static final long NO_DEADLINE = Descriptor.NO_DEADLINE;
    /**
     * Whether a brief spin may pay: never on a single CPU, where the spinner
     * only keeps the thread it waits for from running.
     */
    static final boolean SPIN = Runtime.getRuntime().availableProcessors() > 1;

    /** Enough for the pool's frames and a native call; the VM raises it to its own minimum if that is more. */
    private static final long WAITER_STACK_BYTES = 256 * 1024;
    /** How long a caller looks for the outcome before it parks. */
    private static final long LOOK_NANOS = 20_000;
    /** How long an idle waiting thread spins before it parks. */
    private static final long WAITER_SPIN_NANOS = 50_000;

    private BlockingCalls() {
    }

    /** A call that a platform thread makes for its caller. */
    interface Blocking<T> {
        T call() throws IOException;
    }

    /**
     * Makes {@code call} on a platform thread and waits for it as the class
     * describes: until {@code deadline} ({@link System#nanoTime()}, or {@link
     * #NO_DEADLINE}), and on a virtual thread until an interrupt, which closes
     * {@code owner} (null: a call on no socket yet). {@code lookFirst}: the
     * call is often over at once, so look for its outcome briefly before
     * parking.
     */
    static <T> T run(Blocking<T> call, Closeable owner, Consumer<T> discard, long deadline, boolean lookFirst)
            throws IOException {
        boolean virtual = VirtualThreads.isCurrent();
        if (virtual && Thread.currentThread().isInterrupted()) {
            throw VirtualThreads.closeByInterrupt(owner, null);
        }
        Handoff<T> handoff = new Handoff<>(call, discard);
        Waiters.execute(handoff);
        if (lookFirst && SPIN) {
            lookBriefly(handoff, virtual);
        }
        boolean interrupted = false;
        try {
            while (!handoff.isDone()) {
                if (deadline == NO_DEADLINE) {
                    LockSupport.park(handoff);
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        if (handoff.abandon()) {
                            throw new SocketTimeoutException("timed out");
                        }
                        break;  // done just now
                    }
                    LockSupport.parkNanos(handoff, left);
                }
                if (Thread.interrupted()) {
                    interrupted = true;
                    if (virtual && handoff.abandon()) {
                        throw VirtualThreads.closeByInterrupt(owner, null);
                    }
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
        return handoff.result();
    }

    /**
     * Looks for the outcome of a call that is often over at once (a send with
     * room in the buffer): parking and being woken would cost more. A virtual
     * thread lets the carrier run others meanwhile.
     */
    private static void lookBriefly(Handoff<?> handoff, boolean virtual) {
        long until = System.nanoTime() + LOOK_NANOS;
        while (!handoff.isDone() && !Thread.currentThread().isInterrupted() && System.nanoTime() < until) {
            if (virtual) {
                Thread.yield();
            } else {
                Thread.onSpinWait();
            }
        }
    }

    /** One call handed to a platform thread, and the caller that waits for it. */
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

        /** The one rethrow of what the call threw. */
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
     * The pool, made on first use: a program that never hands a call over
     * never starts it. A thread per call that waits, since the calls block
     * and none may queue behind another. Idle threads are reused, spinning
     * ones first, then the most recently idle; up to {@link #MOST_SPINNING}
     * spin briefly before they park, so that a call that comes soon after the
     * last (the next write of a conversation) needs no wake-up.
     */
    private static final class Waiters {
        private static final AtomicInteger NUMBER = new AtomicInteger();
        /** The idle threads, the most recently idle first. */
        private static final ConcurrentLinkedDeque<Waiter> IDLE = new ConcurrentLinkedDeque<>();
        /** Idle threads that spin now, and so take a call without a wake-up; some may have stopped spinning since. */
        private static final ConcurrentLinkedDeque<Waiter> SPINNERS = new ConcurrentLinkedDeque<>();
        private static final AtomicInteger SPINNING = new AtomicInteger();
        /** Half the CPUs: under load the calls come faster than threads wake, and the other half runs the callers. */
        private static final int MOST_SPINNING = Math.max(1, Runtime.getRuntime().availableProcessors() / 2);

        static void execute(Runnable task) throws IOException {
            if (takenBy(SPINNERS, task) || takenBy(IDLE, task)) {
                return;
            }
            Waiter waiter = new Waiter(task);
            Thread thread = new Thread(null, waiter, "tarvel-waiter-" + NUMBER.incrementAndGet(), WAITER_STACK_BYTES);
            thread.setDaemon(true);
            waiter.thread = thread;
            try {
                thread.start();
            } catch (OutOfMemoryError e) {
                // What Thread.start throws when the process may have no more threads (ulimit -u, a pids cgroup).
                IOException failure = new IOException("cannot start a thread to make this call, which may wait in the"
                        + " kernel: " + e.getMessage() + " (the process has reached its limit of threads or of memory"
                        + " for their stacks)");
                failure.initCause(e);
                throw failure;
            }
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
                next.run();  // a handoff, which keeps whatever its call throws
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
