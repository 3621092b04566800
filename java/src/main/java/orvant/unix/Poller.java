package orvant.unix;

import java.io.IOException;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.locks.LockSupport;

/**
 * Where a virtual thread waits for a socket to become ready, on JDK 24 and
 * later (the foreign function API, {@link Libc}): it registers the number
 * one-shot with an epoll instance and parks, and the poller's thread, which
 * waits in epoll_wait for all of them, unparks it. So a waiting read,
 * accept or write costs no platform thread, as on the JDK's own channels,
 * whose poller this follows. There are two, each a platform daemon thread:
 * one for reads and accepts, one for writes, so that a reader and a writer
 * of one socket each have their own registration.
 *
 * <p>The pollers start on first use, on a platform thread: a virtual thread
 * never waits for their class initialisation.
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
     * passes, or an interrupt comes, which closes the socket and throws as
     * {@code java.net.Socket} does on a virtual thread. The caller counts
     * the wait as a call on {@code descriptor}, so the number outlives it.
     */
    static void await(Descriptor descriptor, int fd, int events, long deadline) throws IOException {
        boolean read = (events & Libc.POLLIN) != 0;
        Poller poller = read ? Pollers.read() : Pollers.write();
        Thread self = Thread.currentThread();
        poller.waiting.put(fd, self);
        try {
            poller.arm(descriptor, fd, read);
            if (deadline == BlockingCalls.NO_DEADLINE) {
                LockSupport.park(poller);
            } else {
                LockSupport.parkNanos(poller, deadline - System.nanoTime());
            }
        } finally {
            poller.waiting.remove(fd, self);
        }
        if (Thread.interrupted()) {
            throw VirtualThreads.closeByInterrupt(descriptor, null);
        }
    }

    /** Registers {@code fd} for one event: added the first time, re-armed after. */
    private void arm(Descriptor descriptor, int fd, boolean read) throws IOException {
        int events = readiness | Libc.EPOLLONESHOT;
        boolean known = read ? descriptor.inReadPoller : descriptor.inWritePoller;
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
            descriptor.inReadPoller = true;
        } else {
            descriptor.inWritePoller = true;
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

    /** The two pollers, made once, by a platform thread. */
    private static final class Pollers {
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
                // A virtual thread hands the making over, so that it never waits on a class initialisation.
                pollers = VirtualThreads.isCurrent()
                        ? BlockingCalls.run(Pollers::make, null, null, BlockingCalls.NO_DEADLINE, false) : make();
            }
            return pollers;
        }

        private static synchronized Poller[] make() throws IOException {
            if (made == null) {
                made = new Poller[] {new Poller("tarvel-read-poller", Libc.EPOLLIN), new Poller("tarvel-write-poller", Libc.EPOLLOUT)};
            }
            return made;
        }
    }
}
