package orvant.unix;

import java.io.IOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Connects. The library's connect makes its socket and connects it in one
 * blocking call, which waits only while the server's listen queue is full
 * and which only a signal cuts short. So a connect that has a deadline, or
 * whose caller may give up (a close, an interrupt), is made with a timer
 * whose wake signal ({@link Libc#wakeSignalReady}) interrupts the call
 * (EINTR): at the deadline, or at once when the caller gives up, and again
 * every millisecond until the connect has left the kernel. An attempt whose
 * caller gave up thus frees its place in the server's queue and its thread
 * within about a millisecond, and one that completed meanwhile is closed at
 * once. No connect waits for another caller's attempt.
 *
 * <ul>
 * <li>On a platform thread the connect is made in place: with a timer whose
 *     signal goes to this thread, when it has a deadline or may be given up;
 *     up to 16 threads keep theirs for the next connect. Where no timer is
 *     to be had (the user's limit of pending signals), by the library's
 *     platform threads, as below.
 * <li>On a virtual thread, whose carrier a blocking native call would hold,
 *     by one of at most {@value #MOST_THREADS} platform threads of the
 *     library's, daemons that end after 5 s without work, while the virtual
 *     thread parks; more connects at once queue for them, each within its
 *     own deadline. An interrupt gives the connect up and throws {@code
 *     SocketException("Closed by interrupt")} with the status set.
 * </ul>
 *
 * Where the process has given the wake signal a handler that restarts the
 * calls it interrupts (SA_RESTART), nothing can cut a connect short: timed
 * connects then go to the platform threads too, so that the caller keeps its
 * deadline, and one given up stays in the kernel until the server takes it,
 * and is closed then.
 */
final class Connects {
    /** The most platform threads that wait in connects for virtual threads at once. */
    static final int MOST_THREADS = 32;
    private static final long KEEP_ALIVE_NANOS = TimeUnit.SECONDS.toNanos(5);
    /** After the first, how often the timer signals again: a signal that comes just before the call enters the kernel is spent. */
    private static final long RESIGNAL_NANOS = 1_000_000;
    /** Enough for a thread's frames and a native call; the VM raises it to its own minimum if that is more. */
    private static final long STACK_BYTES = 256 * 1024;

    private Connects() {
    }

    /**
     * The number of a socket connected to {@code address} by {@code open},
     * waiting at most until {@code deadline} ({@link System#nanoTime()}, or
     * {@link Descriptor#NO_DEADLINE}). {@code attempt}, if not null, is the
     * caller's handle to give the connect up (a close).
     *
     * @throws SocketTimeoutException when the deadline passes first
     * @throws SocketException ("Socket closed") when the attempt is given up
     */
    static int connect(UnixSocketAddress address, Descriptor.Opening open, long deadline, long timeoutMillis,
                       Attempt attempt) throws IOException {
        boolean virtual = VirtualThreads.isCurrent();
        if (!virtual && deadline == Descriptor.NO_DEADLINE && attempt == null) {
            return Descriptor.open(open);
        }
        Attempt own = attempt != null ? attempt : new Attempt();
        own.deadline = deadline;
        try {
            if (virtual || !WakeSignal.READY) {
                return onPlatformThread(open, own);
            }
            int kept = KeptTimers.ofThisThread();
            int timer = kept != -1 ? kept : ownTimer();
            if (timer == -1) {
                return onPlatformThread(open, own);
            }
            try {
                return own.make(open, timer, deadline == Descriptor.NO_DEADLINE ? 0
                        : Math.max(1, deadline - System.nanoTime()));
            } finally {
                if (kept == -1) {
                    deleteTimer(timer);
                }
            }
        } catch (SocketTimeoutException e) {
            throw new SocketTimeoutException("connect to " + address + " timed out after " + timeoutMillis + " ms");
        }
    }

    /** By one of the library's platform threads, while the caller parks. */
    private static int onPlatformThread(Descriptor.Opening open, Attempt attempt) throws IOException {
        boolean virtual = VirtualThreads.isCurrent();
        if (virtual && Thread.currentThread().isInterrupted()) {
            throw VirtualThreads.closeByInterrupt(null, null);
        }
        Job job = new Job(open, attempt);
        attempt.caller = Thread.currentThread();
        Pool.submit(job);
        boolean interrupted = false;
        try {
            while (!job.isDone()) {
                if (attempt.isGivenUp()) {
                    if (job.abandon()) {
                        throw new SocketException(Descriptor.CLOSED);
                    }
                    break;  // done just now
                }
                if (ConnectionCore.passed(attempt.deadline)) {
                    if (job.abandon()) {
                        attempt.giveUp();
                        throw new SocketTimeoutException("timed out");
                    }
                    break;
                }
                if (attempt.deadline == Descriptor.NO_DEADLINE) {
                    LockSupport.park(job);
                } else {
                    LockSupport.parkNanos(job, attempt.deadline - System.nanoTime());
                }
                if (Thread.interrupted()) {
                    interrupted = true;
                    if (virtual && job.abandon()) {
                        attempt.giveUp();
                        throw VirtualThreads.closeByInterrupt(null, null);
                    }
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
        return job.result();
    }

    /**
     * One connect, which its caller may give up: then, or at its deadline,
     * the timer of the thread that makes it sends the wake signal, which cuts
     * the connect short.
     */
    static final class Attempt {
        private static final int RUNNING = 0;
        private static final int GIVEN_UP = 1;
        private static final int ENDED = 2;

        private final ReentrantLock lock = new ReentrantLock();
        /** Guarded by the lock. */
        private int state = RUNNING;
        /** The timer of the thread that makes the connect while it does, else -1; guarded by the lock. */
        private int timer = -1;
        /** Whether that timer is armed, and must be disarmed when the connect leaves the kernel; guarded by the lock. */
        private boolean armed;
        volatile long deadline = Descriptor.NO_DEADLINE;
        /** The thread that waits for the outcome, woken when the attempt is given up. */
        volatile Thread caller;

        boolean isGivenUp() {
            lock.lock();
            try {
                return state == GIVEN_UP;
            } finally {
                lock.unlock();
            }
        }

        /** Gives the connect up: the thread that makes it is signalled until it has left the kernel. */
        void giveUp() {
            lock.lock();
            try {
                if (state != RUNNING) {
                    return;
                }
                state = GIVEN_UP;
                if (timer != -1) {
                    armed = true;
                    Libc.timerSet(timer, 1, RESIGNAL_NANOS);
                }
            } catch (UnixIOException e) {
                // the timer is the thread's own and valid while it is set here: nothing to do but wait for the kernel
            } finally {
                lock.unlock();
            }
            Thread waiting = caller;
            if (waiting != null) {
                LockSupport.unpark(waiting);
            }
        }

        /**
         * Makes the connect on this thread, whose timer {@code timer} is
         * armed to expire in {@code firstNanos} (0: only when given up). A
         * signal before the deadline and before any give-up (another part of
         * the process) makes it again.
         */
        int make(Descriptor.Opening open, int timer, long firstNanos) throws IOException {
            begin(timer, firstNanos);
            try {
                while (true) {
                    try {
                        int fd = open.open();
                        if (fd == -1) {
                            throw new UnixIOException(Errno.EAGAIN, "Resource temporarily unavailable");
                        }
                        return fd;
                    } catch (UnixIOException e) {
                        if (e.errno() != Errno.EINTR) {
                            throw e;
                        }
                        if (isGivenUp()) {
                            SocketException closed = new SocketException(Descriptor.CLOSED);
                            closed.initCause(e);
                            throw closed;
                        }
                        if (ConnectionCore.passed(deadline)) {
                            throw new SocketTimeoutException("timed out");
                        }
                    }
                }
            } finally {
                end();
            }
        }

        private void begin(int timer, long firstNanos) throws IOException {
            lock.lock();
            try {
                if (state == GIVEN_UP) {
                    throw new SocketException(Descriptor.CLOSED);
                }
                this.timer = timer;
                if (timer != -1 && firstNanos > 0) {
                    armed = true;
                    Libc.timerSet(timer, firstNanos, RESIGNAL_NANOS);
                }
            } finally {
                lock.unlock();
            }
        }

        /** The connect has left the kernel: nobody arms the timer any more, and it is disarmed. */
        private void end() throws UnixIOException {
            lock.lock();
            try {
                if (state == RUNNING) {
                    state = ENDED;
                }
                int own = timer;
                timer = -1;
                if (armed) {
                    armed = false;
                    Libc.timerSet(own, 0, 0);
                }
            } finally {
                lock.unlock();
            }
        }
    }

    /**
     * The timers that platform threads keep for their next connect (making
     * and deleting one costs about 2.5 µs, a fifth of a connect), at most
     * {@value #MOST}. A timer outlives its thread: one whose thread has ended
     * is deleted when another thread asks to keep one.
     */
    private static final class KeptTimers {
        private static final int MOST = 16;
        private static final ThreadLocal<Kept> OWN = new ThreadLocal<>();
        private static final ReentrantLock LOCK = new ReentrantLock();
        /** Guarded by the lock. */
        private static final ArrayList<Kept> KEPT = new ArrayList<>();

        private record Kept(Thread thread, int timer) {
        }

        /** This thread's timer, or -1 when it has none and none may be kept now. */
        static int ofThisThread() {
            Kept own = OWN.get();
            if (own != null) {
                return own.timer;
            }
            LOCK.lock();
            try {
                KEPT.removeIf(kept -> {
                    if (kept.thread.isAlive()) {
                        return false;
                    }
                    deleteTimer(kept.timer);  // never armed again: only its thread arms it, while it connects
                    return true;
                });
                if (KEPT.size() >= MOST) {
                    return -1;
                }
                int timer = ownTimer();
                if (timer == -1) {
                    return -1;
                }
                own = new Kept(Thread.currentThread(), timer);
                KEPT.add(own);
            } finally {
                LOCK.unlock();
            }
            OWN.set(own);
            return own.timer;
        }
    }

    /**
     * A timer whose signal goes to this thread. Each holds one of the pending
     * signals the user may have (RLIMIT_SIGPENDING; qemu's user mode allows 32
     * a process). -1 when none is to be had.
     */
    private static int ownTimer() {
        try {
            return Libc.timerCreate();
        } catch (UnixIOException e) {
            return -1;
        }
    }

    private static void deleteTimer(int timer) {
        try {
            Libc.timerDelete(timer);
        } catch (UnixIOException e) {
            // a valid timer of ours: nothing to do
        }
    }

    /** Whether the wake signal cuts a blocking call short in this process; asked once. */
    private static final class WakeSignal {
        static final boolean READY = ready();

        private static boolean ready() {
            try {
                return Libc.wakeSignalReady();
            } catch (UnixIOException e) {
                return false;
            }
        }
    }

    /** One connect handed to a platform thread, and the caller that waits for it. */
    private static final class Job {
        private static final int RUNNING = 0;
        private static final int DONE = 1;
        private static final int ABANDONED = 2;

        private final Descriptor.Opening open;
        private final Attempt attempt;
        private final Thread caller = Thread.currentThread();
        private final AtomicInteger state = new AtomicInteger(RUNNING);
        /** Written before the state leaves RUNNING, read after. */
        private int fd = -1;
        private Throwable failure;

        Job(Descriptor.Opening open, Attempt attempt) {
            this.open = open;
            this.attempt = attempt;
        }

        /** On the pool's thread, whose timer is {@code timer} (-1: none). */
        void run(int timer) {
            try {
                fd = attempt.make(open, timer, 0);
            } catch (Throwable e) {
                failure = e;
            }
            if (state.compareAndSet(RUNNING, DONE)) {
                LockSupport.unpark(caller);
            } else if (fd != -1) {
                closeQuietly(fd);  // abandoned: nobody waits for it any more
            }
        }

        boolean isDone() {
            return state.get() == DONE;
        }

        /** True if the connect was still under way and is now left to itself. */
        boolean abandon() {
            return state.compareAndSet(RUNNING, ABANDONED);
        }

        int result() throws IOException {
            if (failure == null) {
                return fd;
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

    private static void closeQuietly(int fd) {
        try {
            UnixSocket.closeNumber(fd);
        } catch (UnixIOException e) {
            // nobody is left to tell
        }
    }

    /**
     * The platform threads, made on first use and as connects wait at once,
     * up to {@link #MOST_THREADS}; the connects beyond them queue in order.
     * Each connect has a timer of its thread's, which an attempt's give-up arms.
     */
    private static final class Pool {
        private static final ReentrantLock LOCK = new ReentrantLock();
        private static final Condition WORK = LOCK.newCondition();
        private static final ArrayDeque<Job> QUEUE = new ArrayDeque<>();
        private static final AtomicInteger NUMBER = new AtomicInteger();
        /** The threads, and those of them that wait for a connect; guarded by the lock. */
        private static int threads;
        private static int idle;

        static void submit(Job job) throws IOException {
            LOCK.lock();
            try {
                QUEUE.add(job);
                if (QUEUE.size() <= idle) {
                    WORK.signal();  // an idle thread takes it
                    return;
                }
                if (threads >= MOST_THREADS) {
                    return;  // the next thread to finish takes it
                }
                threads++;
            } finally {
                LOCK.unlock();
            }
            Thread thread = new Thread(null, Pool::work, "tarvel-connect-" + NUMBER.incrementAndGet(), STACK_BYTES);
            thread.setDaemon(true);
            try {
                thread.start();
            } catch (OutOfMemoryError e) {
                // What Thread.start throws when the process may have no more threads (ulimit -u, a pids cgroup).
                boolean none;
                LOCK.lock();
                try {
                    none = --threads == 0;
                    if (none) {
                        QUEUE.remove(job);
                    }
                } finally {
                    LOCK.unlock();
                }
                if (none) {
                    IOException failure = new IOException("cannot start a thread to make this connect, which may wait"
                            + " in the kernel: " + e.getMessage() + " (the process has reached its limit of threads"
                            + " or of memory for their stacks)");
                    failure.initCause(e);
                    throw failure;
                }
                // the threads there take it in turn
            }
        }

        /** Each connect with a timer made for it, held only while it runs; none to be had: it cannot be cut short. */
        private static void work() {
            for (Job job; (job = next()) != null; ) {
                int timer = ownTimer();
                try {
                    job.run(timer);
                } finally {
                    if (timer != -1) {
                        deleteTimer(timer);
                    }
                }
            }
        }

        /** The next connect, or null once the keep-alive has passed without one, and the thread ends. */
        private static Job next() {
            LOCK.lock();
            try {
                long left = KEEP_ALIVE_NANOS;
                while (QUEUE.isEmpty()) {
                    if (left <= 0) {
                        threads--;
                        return null;
                    }
                    idle++;
                    try {
                        left = WORK.awaitNanos(left);
                    } catch (InterruptedException e) {
                        left = 0;  // nobody interrupts these threads but a program that wants them gone
                    } finally {
                        idle--;
                    }
                }
                return QUEUE.poll();
            } finally {
                LOCK.unlock();
            }
        }
    }
}
