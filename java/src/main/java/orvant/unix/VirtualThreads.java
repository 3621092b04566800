package orvant.unix;

import java.io.Closeable;
import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.net.SocketException;
import java.util.concurrent.locks.ReentrantLock;

/**
 * What differs on a virtual thread (JDK 21 and later): whether the caller is
 * one, and a lock that such a caller waits for without holding its carrier
 * and that an interrupt ends. Its calls that must wait park in a {@link
 * Poller}, its connects on a platform thread ({@link Connects}).
 */
final class VirtualThreads {
    static final String CLOSED_BY_INTERRUPT = "Closed by interrupt";

    /** {@code Thread.isVirtual()}, looked up once: JDK 17 has none, and every thread there is a platform thread. */
    private static final MethodHandle IS_VIRTUAL = isVirtualLookup();
    /** {@code Thread.startVirtualThread(Runnable)}, or null where there are no virtual threads. */
    private static final MethodHandle START_VIRTUAL = startVirtualLookup();
    /** Whether this JDK has virtual threads (21 and later). */
    static final boolean AVAILABLE = START_VIRTUAL != null;

    private VirtualThreads() {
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
     * Takes {@code lock}. A virtual thread that must wait for it can be
     * interrupted, which closes {@code owner} and throws {@code
     * SocketException("Closed by interrupt")}; a platform thread waits as for
     * a monitor.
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

    /**
     * Closes {@code owner} (null: a call on no socket yet) for an interrupt of
     * a virtual thread, and says so as {@code java.net.Socket} does there; the
     * interrupt status stays set.
     */
    static SocketException closeByInterrupt(Closeable owner, Throwable cause) {
        Thread.currentThread().interrupt();
        if (owner != null) {
            try {
                owner.close();
            } catch (IOException e) {
                // the socket is marked closed whatever the kernel said
            }
        }
        SocketException e = new SocketException(CLOSED_BY_INTERRUPT);
        if (cause != null) {
            e.initCause(cause);
        }
        return e;
    }

    /** Starts a virtual thread named {@code name} that runs {@code task}; only where {@link #AVAILABLE}. */
    static Thread start(String name, Runnable task) {
        Thread thread;
        try {
            thread = (Thread) START_VIRTUAL.invokeExact(task);
        } catch (RuntimeException | Error e) {
            throw e;  // an OutOfMemoryError, say, which the caller may report
        } catch (Throwable e) {
            throw new AssertionError("Thread.startVirtualThread threw a checked exception", e);
        }
        thread.setName(name);
        return thread;
    }

    private static MethodHandle startVirtualLookup() {
        try {
            return MethodHandles.publicLookup().findStatic(Thread.class, "startVirtualThread",
                    MethodType.methodType(Thread.class, Runnable.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return null;
        }
    }

    private static MethodHandle isVirtualLookup() {
        try {
            return MethodHandles.publicLookup().findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return MethodHandles.dropArguments(MethodHandles.constant(boolean.class, false), 0, Thread.class);
        }
    }
}
