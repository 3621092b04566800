package orvant.unix;

import java.io.IOException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Where a thread waits for a socket to become ready without waiting in the
 * kernel (a virtual thread, or any thread on a socket shared with another
 * process): it registers the number one-shot with an epoll instance and
 * parks, and the poller that owns the instance unparks it. So a waiting read,
 * accept or write costs no platform thread, as on the JDK's own channels,
 * whose poller this follows.
 *
 * <p>Where virtual threads exist (JDK 21 and later) the pollers live in the
 * scheduler: read sub-pollers, as many as the largest power of two up to the
 * CPUs (at most 32), and a quarter as many write sub-pollers, are virtual
 * threads, each with an epoll instance of its own, which a number keeps by
 * its value. A sub-poller polls without waiting and lets the threads it woke
 * run ({@code Thread.yield}) before it polls again, so a wake-up under load
 * is one virtual thread unparking another on the same scheduler; only when a
 * poll finds nothing does it park, having registered its own epoll instance
 * with the one platform thread that waits in epoll_wait, the master. Before
 * it parks it looks once at the master's instance and wakes the siblings
 * that are ready, so that a lone exchange between sockets of two sub-pollers
 * stays in the scheduler too. With more than two CPUs the master, woken for a
 * sub-poller whose instance holds a single event, wakes that event's waiter
 * itself and leaves the sub-poller parked, so that a lone exchange wakes one
 * carrier a turn rather than two. On JDK 17 a platform thread for reads and
 * one for writes wait in epoll_wait themselves.
 *
 * <p>The pollers start on first use, in a class initialisation: a virtual
 * thread that needs them meanwhile waits for it on its carrier. One that
 * parked instead would keep the frames of that wait in a stack chunk of
 * their own, beside those of its later wait for the socket, for as long as
 * it waits: 2.3 KB more for each reader of a burst that came during the
 * start. Only after a start that failed do threads start them under a lock.
 */
final class Poller {
    private static final int EVENTS_PER_WAIT = 512;
    /**
     * Whether a sub-poller that found nothing wakes the siblings whose
     * instances are ready before it parks. With one CPU the master, which
     * the kernel wakes for the same event anyway, shares it with the one
     * carrier, and the extra poll only costs.
     */
    private static final boolean WAKES_SIBLINGS = Runtime.getRuntime().availableProcessors() > 1;
    /**
     * Whether the master, woken for a parked sub-poller whose instance holds
     * one event, unparks that event's waiter itself and leaves the sub-poller
     * parked. With CPUs to spare each hand-over wakes a carrier on another
     * CPU, and a lone exchange would pay two a turn (the sub-poller's, then
     * its waiter's); on one or two CPUs the carriers are busy, and the
     * master's extra work competes with them.
     */
    private static final boolean MASTER_SERVES_LONE_EVENTS = Runtime.getRuntime().availableProcessors() > 2;
    private static final int LONE = 2;

    private final int epoll;
    private final int readiness;
    /** The thread waiting for each number; at most one per number, which the callers' locks ensure. */
    private final ConcurrentHashMap<Integer, Thread> waiting = new ConcurrentHashMap<>();
    /** A sub-poller's own registration with the master. */
    private final Registrations own = new Registrations();

    private Poller(int readiness) throws IOException {
        this.epoll = Libc.epollCreate();
        this.readiness = readiness;
    }

    /** The poller where a thread waits for {@code fd} to be ready for {@code events} ({@link Libc#POLLIN}, {@link Libc#POLLOUT}). */
    static Poller of(int fd, int events) throws IOException {
        return (events & Libc.POLLIN) != 0 ? Pollers.read(fd) : Pollers.write(fd);
    }

    /**
     * Wakes the threads that wait for {@code fd}, for reading or writing, as
     * if it had become ready. Starts no poller: while none runs, no thread
     * waits in one, and a thread that is about to sees the close that called
     * this ({@link #await}).
     */
    static void wake(int fd) {
        Pollers pollers = Pollers.running;
        if (pollers == null) {
            return;
        }
        for (Poller poller : new Poller[] {pollers.readPoller(fd), pollers.writePoller(fd)}) {
            Thread waiter = poller.waiting.remove(fd);
            if (waiter != null) {
                LockSupport.unpark(waiter);
            }
        }
    }

    /**
     * Parks the calling thread until {@code fd} is ready for this poller's
     * events, the deadline passes, or an interrupt comes, which the caller
     * handles. The caller counts the wait as a call on the number, so the
     * number outlives it; {@code registrations} are the number's own. A
     * socket whose close wakes its waiters here ({@link #wake}) rather than
     * by a shutdown has {@code closed} looked at once the wait is listed, so
     * that a close before it is not missed.
     */
    void await(Registrations registrations, int fd, long deadline, AtomicBoolean closed) throws IOException {
        boolean read = readiness == Libc.EPOLLIN;
        Thread self = Thread.currentThread();
        waiting.put(fd, self);
        boolean armed = false;
        try {
            arm(registrations, fd, read);
            armed = true;
            if (closed.get()) {
                return;
            }
            if (deadline == Descriptor.NO_DEADLINE) {
                LockSupport.park(this);
            } else {
                LockSupport.parkNanos(this, deadline - System.nanoTime());
            }
        } finally {
            // Still listed: no event came (a timeout, an interrupt, a close). The registration
            // goes too, as the JDK's poller does it, so that nothing armed outlives the wait.
            if (waiting.remove(fd, self) && armed) {
                disarm(registrations, fd, read);
            }
        }
    }

    /** Removes {@code fd}'s registration, which a wait that ended without an event left armed. */
    private void disarm(Registrations registrations, int fd, boolean read) {
        if (read) {
            registrations.read = false;
        } else {
            registrations.write = false;
        }
        try {
            Libc.epollCtl(epoll, Libc.EPOLL_CTL_DEL, fd, 0);
        } catch (UnixIOException e) {
            // ENOENT: gone with a file that another process held too; the next wait adds it anew
        }
    }

    /** Registers {@code fd} for one event: added the first time, re-armed after. */
    private void arm(Registrations registrations, int fd, boolean read) throws IOException {
        int events = readiness | Libc.EPOLLONESHOT;
        boolean known = read ? registrations.read : registrations.write;
        try {
            Libc.epollCtl(epoll, known ? Libc.EPOLL_CTL_MOD : Libc.EPOLL_CTL_ADD, fd, events);
        } catch (UnixIOException e) {
            // ENOENT: dropped with a file that another process held too; EEXIST: the other way round.
            if (e.errno() != Errno.ENOENT && e.errno() != Errno.EEXIST) {
                throw e;
            }
            Libc.epollCtl(epoll, known ? Libc.EPOLL_CTL_ADD : Libc.EPOLL_CTL_MOD, fd, events);
        }
        if (read) {
            registrations.read = true;
        } else {
            registrations.write = true;
        }
    }

    /** Polls once, waiting up to {@code timeoutMillis} (negative: for ever); unparks each number's waiter. The count. */
    private int poll(Libc.EpollEvents events, int timeoutMillis) {
        int count;
        try {
            count = events.await(epoll, timeoutMillis);
        } catch (UnixIOException e) {
            return 0;  // not for a valid epoll descriptor; nothing better to do than poll again
        }
        wakeWaiters(events, count);
        return count;
    }

    /** Unparks the waiter of each of the first {@code count} numbers in {@code events}. */
    private void wakeWaiters(Libc.EpollEvents events, int count) {
        for (int i = 0; i < count; i++) {
            Thread waiter = waiting.remove(events.fd(i));
            if (waiter != null) {
                LockSupport.unpark(waiter);
            }
        }
    }

    /** A platform thread's loop: on JDK 17 each poller's, and the master's where it serves no lone events. */
    private void waitForEver() {
        Libc.EpollEvents events = new Libc.EpollEvents(EVENTS_PER_WAIT);
        while (true) {
            poll(events, -1);
        }
    }

    /**
     * The master's loop where it serves lone events ({@link
     * #MASTER_SERVES_LONE_EVENTS}; elsewhere it runs {@link #waitForEver}):
     * waits for the instances of parked sub-pollers ({@code subPollers}, by
     * their epoll descriptors) and serves the one event of each one whose
     * instance is ready, or wakes it.
     */
    private void serveForEver(Map<Integer, Poller> subPollers) {
        Libc.EpollEvents events = new Libc.EpollEvents(EVENTS_PER_WAIT);
        Libc.EpollEvents lone = new Libc.EpollEvents(LONE);
        while (true) {
            int count;
            try {
                count = events.await(epoll, -1);
            } catch (UnixIOException e) {
                continue;  // not for a valid epoll descriptor; nothing better to do than wait again
            }
            for (int i = 0; i < count; i++) {
                int fd = events.fd(i);
                Thread subPoller = waiting.remove(fd);
                if (subPoller == null) {
                    continue;  // a sibling woke it first
                }
                if (!subPollers.get(fd).servedLoneEvent(lone) || !keptParked(fd, subPoller)) {
                    LockSupport.unpark(subPoller);
                }
            }
        }
    }

    /**
     * Takes what this sub-poller's instance holds, if it is at most one
     * event, and wakes its waiter: whether that was all. With more, their
     * waiters are woken too, and the sub-poller is to take over.
     */
    private boolean servedLoneEvent(Libc.EpollEvents lone) {
        int count;
        try {
            count = lone.await(epoll, 0);
        } catch (UnixIOException e) {
            return false;
        }
        wakeWaiters(lone, count);
        return count < LONE;
    }

    /**
     * Lists {@code subPoller} again as waiting for its instance {@code fd}
     * and re-arms that: false if the sub-poller must be woken instead (the
     * re-arm failed while it was still listed). One that woke meanwhile and
     * took its registration away runs already.
     */
    private boolean keptParked(int fd, Thread subPoller) {
        waiting.put(fd, subPoller);
        try {
            Libc.epollCtl(epoll, Libc.EPOLL_CTL_MOD, fd, Libc.EPOLLIN | Libc.EPOLLONESHOT);
            return true;
        } catch (UnixIOException e) {
            return !waiting.remove(fd, subPoller);
        }
    }

    /**
     * A sub-poller's loop, on a virtual thread: after a poll that found
     * something, other threads run first; after one that found nothing, it
     * polls the master's instance once without waiting, so that a sibling
     * whose instance became ready meanwhile is woken from inside the
     * scheduler rather than by the master from outside it, and parks until
     * the master sees its own instance ready.
     */
    private void subPoll(Poller master) {
        Libc.EpollEvents events = new Libc.EpollEvents(EVENTS_PER_WAIT);
        Libc.EpollEvents siblings = new Libc.EpollEvents(Pollers.MOST_READERS + Pollers.MOST_READERS / 4);
        AtomicBoolean neverClosed = new AtomicBoolean();
        int polled = 0;
        while (true) {
            if (polled == 0) {
                if (WAKES_SIBLINGS) {
                    master.poll(siblings, 0);
                }
                try {
                    master.await(own, epoll, Descriptor.NO_DEADLINE, neverClosed);
                } catch (IOException e) {
                    LockSupport.parkNanos(this, 1_000_000);  // the master refused the registration: try again soon
                }
            } else {
                Thread.yield();
            }
            polled = poll(events, 0);
        }
    }

    /**
     * Whether a number is known to its read and to its write poller (epoll),
     * each guarded by the lock of its direction.
     */
    static final class Registrations {
        boolean read;
        boolean write;
    }

    /**
     * The pollers, made once: by the class initialisation of {@link
     * Started}, or, if that failed (no descriptor for an epoll instance, or
     * no thread), by whichever thread needs them next, while the others wait
     * on a lock.
     */
    private static final class Pollers {
        static final int MOST_READERS = 32;
        private static final ReentrantLock MAKING = new ReentrantLock();
        /** The pollers once they run, however they were started; null before. */
        static volatile Pollers running;

        /** Each a power of two long, so that a number picks its poller by its low bits. */
        private final Poller[] read;
        private final Poller[] write;

        private Pollers(Poller[] read, Poller[] write) {
            this.read = read;
            this.write = write;
        }

        static Poller read(int fd) throws IOException {
            return all().readPoller(fd);
        }

        static Poller write(int fd) throws IOException {
            return all().writePoller(fd);
        }

        private Poller readPoller(int fd) {
            return read[fd & (read.length - 1)];
        }

        private Poller writePoller(int fd) {
            return write[fd & (write.length - 1)];
        }

        private static Pollers all() throws IOException {
            Pollers pollers = Started.POLLERS;
            return pollers != null ? pollers : startedAfterFailure();
        }

        private static Pollers startedAfterFailure() throws IOException {
            Pollers pollers = running;
            if (pollers == null) {
                MAKING.lock();
                try {
                    pollers = running;
                    if (pollers == null) {
                        pollers = start();
                    }
                } finally {
                    MAKING.unlock();
                }
            }
            return pollers;
        }

        /**
         * Every epoll instance first, then the threads, which begin to poll
         * only once all have started: a start that runs out of descriptors or
         * of threads leaves nothing behind.
         */
        private static Pollers start() throws IOException {
            List<Poller> opened = new ArrayList<>();
            CompletableFuture<Boolean> allStarted = new CompletableFuture<>();
            boolean started = false;
            try {
                Pollers pollers = VirtualThreads.AVAILABLE ? inScheduler(opened, allStarted) : onPlatformThreads(opened, allStarted);
                started = true;
                running = pollers;
                return pollers;
            } catch (IOException e) {
                // the threads that did start end without touching their instances
                for (Poller poller : opened) {
                    try {
                        Libc.close(poller.epoll);
                    } catch (UnixIOException closing) {
                        e.addSuppressed(closing);
                    }
                }
                throw e;
            } finally {
                allStarted.complete(started);
            }
        }

        private static Pollers onPlatformThreads(List<Poller> opened, CompletableFuture<Boolean> allStarted) throws IOException {
            Poller read = opened(opened, Libc.EPOLLIN);
            Poller write = opened(opened, Libc.EPOLLOUT);
            platform("tarvel-read-poller", afterAllStarted(allStarted, read::waitForEver));
            platform("tarvel-write-poller", afterAllStarted(allStarted, write::waitForEver));
            return new Pollers(new Poller[] {read}, new Poller[] {write});
        }

        private static Pollers inScheduler(List<Poller> opened, CompletableFuture<Boolean> allStarted) throws IOException {
            Poller master = opened(opened, Libc.EPOLLIN);
            int readers = Integer.highestOneBit(Math.min(MOST_READERS, Runtime.getRuntime().availableProcessors()));
            Poller[] read = new Poller[readers];
            Poller[] write = new Poller[Math.max(1, readers / 4)];
            for (int i = 0; i < read.length; i++) {
                read[i] = opened(opened, Libc.EPOLLIN);
            }
            for (int i = 0; i < write.length; i++) {
                write[i] = opened(opened, Libc.EPOLLOUT);
            }
            Map<Integer, Poller> subPollers = new HashMap<>();
            for (Poller poller : read) {
                subPollers.put(poller.epoll, poller);
            }
            for (Poller poller : write) {
                subPollers.put(poller.epoll, poller);
            }
            Runnable masterLoop = MASTER_SERVES_LONE_EVENTS ? () -> master.serveForEver(subPollers) : master::waitForEver;
            platform("tarvel-master-poller", afterAllStarted(allStarted, masterLoop));
            for (int i = 0; i < read.length; i++) {
                virtual("tarvel-read-poller-" + i, afterAllStarted(allStarted, subPollerOf(read[i], master)));
            }
            for (int i = 0; i < write.length; i++) {
                virtual("tarvel-write-poller-" + i, afterAllStarted(allStarted, subPollerOf(write[i], master)));
            }
            return new Pollers(read, write);
        }

        /** A new poller with an epoll instance of its own, listed in {@code opened} to be closed if the start fails. */
        private static Poller opened(List<Poller> opened, int readiness) throws IOException {
            Poller poller = new Poller(readiness);
            opened.add(poller);
            return poller;
        }

        /** {@code loop}, run once every poller has started; not at all if a start failed. */
        private static Runnable afterAllStarted(CompletableFuture<Boolean> allStarted, Runnable loop) {
            return () -> {
                if (allStarted.join()) {
                    loop.run();
                }
            };
        }

        private static Runnable subPollerOf(Poller poller, Poller master) {
            return () -> poller.subPoll(master);
        }

        private static void platform(String name, Runnable loop) throws IOException {
            Thread thread = new Thread(loop, name);
            thread.setDaemon(true);
            try {
                thread.start();
            } catch (OutOfMemoryError e) {
                throw cannotStart(name, e);
            }
        }

        private static void virtual(String name, Runnable loop) throws IOException {
            try {
                VirtualThreads.start(name, loop);
            } catch (OutOfMemoryError e) {
                throw cannotStart(name, e);
            }
        }

        /** What Thread.start throws when the process may have no more threads (ulimit -u, a pids cgroup), as an IOException. */
        private static IOException cannotStart(String name, OutOfMemoryError e) {
            return new IOException("cannot start a thread for the pollers that threads wait in (" + name + "): "
                    + e.getMessage() + " (the process has reached its limit of threads or of memory for their stacks);"
                    + " the next wait tries again", e);
        }
    }

    /** The pollers as the first thread to need them started them; null if that failed. */
    private static final class Started {
        static final Pollers POLLERS = startOrNull();

        private static Pollers startOrNull() {
            try {
                return Pollers.start();
            } catch (IOException e) {
                return null;  // started again at the next wait, which reports what fails then
            }
        }
    }
}
