package orvant.unix;

import java.io.IOException;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.BooleanSupplier;

/**
 * Where a virtual thread waits for a socket to become ready: it registers
 * the number one-shot with an epoll instance and parks, and the poller's
 * thread, which waits in epoll_wait for all of them, unparks it. So a
 * waiting read, accept or write costs no platform thread, as on the JDK's
 * own channels, whose poller this follows. There are two, each a platform daemon thread:
 * one for reads and accepts, one for writes, so that a reader and a writer
 * of one socket each have their own registration.
 *
 * <p>The pollers start on first use; a virtual thread that needs them
 * meanwhile parks on a lock rather than waiting on a class initialisation.
 */
final class Poller {
    private static final int EVENTS_PER_WAIT = 512;

    private final int epoll;
    private final int readiness;
    /** The thread waiting for each number; at most one per number, which the callers' locks ensure. */
    private final ConcurrentHashMap<Integer, Thread> waiting = new ConcurrentHashMap<>();

    private Poller(String name, int readiness) throws IOException {
        this.epoll = Libc.epollCreate();
        this.readiness = readiness;
        Thread thread = new Thread(this::run, name);
        thread.setDaemon(true);
        thread.start();
    }

    /**
     * Parks the calling virtual thread until {@code fd} is ready for {@code
     * events} ({@link Libc#POLLIN}, {@link Libc#POLLOUT}), the deadline
     * passes, or an interrupt comes, which the caller handles. The caller
     * counts the wait as a call on the number, so the number outlives it;
     * {@code registrations} are the number's own.
     */
    static void await(Registrations registrations, int fd, int events, long deadline) throws IOException {
        await(registrations, fd, events, deadline, () -> false);
    }

    /**
     * The same, for a socket whose close wakes its waiters here ({@link
     * #wake}) rather than by a shutdown: {@code closed} is asked once the
     * wait is listed, so that a close before it is not missed.
     */
    static void await(Registrations registrations, int fd, int events, long deadline, BooleanSupplier closed)
            throws IOException {
        boolean read = (events & Libc.POLLIN) != 0;
        Poller poller = read ? Pollers.read() : Pollers.write();
        Thread self = Thread.currentThread();
        poller.waiting.put(fd, self);
        boolean armed = false;
        try {
            poller.arm(registrations, fd, read);
            armed = true;
            if (closed.getAsBoolean()) {
                return;
            }
            if (deadline == Descriptor.NO_DEADLINE) {
                LockSupport.park(poller);
            } else {
                LockSupport.parkNanos(poller, deadline - System.nanoTime());
            }
        } finally {
            // Still listed: no event came (a timeout, an interrupt, a close). The registration
            // goes too, as the JDK's poller does it, so that nothing armed outlives the wait.
            if (poller.waiting.remove(fd, self) && armed) {
                poller.disarm(registrations, fd, read);
            }
        }
    }

    /** Wakes the threads that wait for {@code fd} in either poller, as if it had become ready. */
    static void wake(int fd) throws IOException {
        for (Poller poller : new Poller[] {Pollers.read(), Pollers.write()}) {
            Thread waiter = poller.waiting.remove(fd);
            if (waiter != null) {
                LockSupport.unpark(waiter);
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

    private void run() {
        Libc.EpollEvents events = new Libc.EpollEvents(EVENTS_PER_WAIT);
        while (true) {
            int count;
            try {
                count = events.await(epoll, -1);
            } catch (UnixIOException e) {
                continue;  // not for a valid epoll descriptor; nothing better to do than wait again
            }
            for (int i = 0; i < count; i++) {
                Thread waiter = waiting.remove(events.fd(i));
                if (waiter != null) {
                    LockSupport.unpark(waiter);
                }
            }
        }
    }

    /**
     * Whether a number is known to the read and to the write poller (epoll),
     * each guarded by the lock of its direction.
     */
    static final class Registrations {
        boolean read;
        boolean write;
    }

    /**
     * The two pollers, made once, by whichever thread needs them first. The
     * others wait on a lock, which parks a virtual thread (a class
     * initialisation or, before JDK 24, a monitor would pin it to its carrier).
     */
    private static final class Pollers {
        private static final ReentrantLock MAKING = new ReentrantLock();
        private static volatile Poller[] made;

        static Poller read() throws IOException {
            return both()[0];
        }

        static Poller write() throws IOException {
            return both()[1];
        }

        private static Poller[] both() throws IOException {
            Poller[] pollers = made;
            if (pollers == null) {
                MAKING.lock();
                try {
                    pollers = made;
                    if (pollers == null) {
                        pollers = new Poller[] {new Poller("tarvel-read-poller", Libc.EPOLLIN),
                            new Poller("tarvel-write-poller", Libc.EPOLLOUT)};
                        made = pollers;
                    }
                } finally {
                    MAKING.unlock();
                }
            }
            return pollers;
        }
    }
}
