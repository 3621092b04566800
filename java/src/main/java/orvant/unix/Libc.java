package orvant.unix;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Array;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.Optional;

/**
 * The C library's calls that libtarvel.so does not make, through the JDK's
 * foreign-function API: readiness waits (poll, epoll), half-close,
 * non-blocking mode and the send buffer's size. Each method is one system
 * call; a failure throws {@link UnixIOException} with errno and the C
 * library's own text for it, and EINTR is retried inside (epoll_wait returns
 * no events instead).
 *
 * <p>The build targets JDK 17, which has no {@code java.lang.foreign}, so
 * every part of that API is looked up at run time, once, in a holder class
 * that only JDK 24 and later load: from 24 on, the API and JNI share one
 * native-access rule, so the flag or manifest entry that lets the library
 * load without a warning covers these calls too. The JDK warns once a module,
 * so without it the library's load and these lookups warn once between them
 * (the lookups' caller shows as {@code Libc$Calls$$InjectedInvoker}, the
 * JDK's stand-in for a reflective caller); with native access denied the
 * lookups fail and {@link #available()} is false. Call nothing else here
 * unless it is true. Linux on x86-64 and AArch64 only.
 *
 * <p>Each thread's arguments and captured errno live in native memory made
 * once for that thread, so a call allocates nothing; the calls that never
 * wait skip the VM's thread-state change ({@code Linker.Option.critical}).
 * Heap arrays as arguments ({@code critical(true)}) work on JDK 25 too, but
 * measured slower than the per-thread memory.
 */
final class Libc {
    static final int SHUT_RD = 0;
    static final int SHUT_WR = 1;
    static final int SHUT_RDWR = 2;

    static final int POLLIN = 1;
    static final int POLLOUT = 4;
    static final int POLLERR = 8;
    static final int POLLHUP = 16;

    static final int EPOLL_CTL_ADD = 1;
    static final int EPOLL_CTL_DEL = 2;
    static final int EPOLL_CTL_MOD = 3;
    static final int EPOLLIN = 1;
    static final int EPOLLOUT = 4;
    static final int EPOLLERR = 8;
    static final int EPOLLHUP = 16;
    static final int EPOLLRDHUP = 0x2000;
    static final int EPOLLONESHOT = 1 << 30;

    private static final int F_GETFL = 3;
    private static final int F_SETFL = 4;
    private static final int O_NONBLOCK = 0x800;
    private static final int SOL_SOCKET = 1;
    private static final int SO_SNDBUF = 7;
    private static final int EPOLL_CLOEXEC = 0x80000;

    private Libc() {
    }

    /** Whether the calls here work: JDK 24 or later, Linux on x86-64 or AArch64, every lookup done. Never throws. */
    static boolean available() {
        return Runtime.version().feature() >= 24 && Probe.FAILURE == null;
    }

    /** shutdown(2): {@code how} is {@link #SHUT_RD}, {@link #SHUT_WR} or {@link #SHUT_RDWR}; returns 0. */
    static int shutdown(int fd, int how) throws UnixIOException {
        Object state = Calls.SCRATCH.get().state;
        try {
            int result;
            do {
                result = (int) Calls.SHUTDOWN.invokeExact(state, fd, how);
            } while (failed(result, state));
            return result;
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("shutdown", e);
        }
    }

    /** Sets O_NONBLOCK on {@code fd}; returns whether it was not set before. */
    static boolean setNonBlocking(int fd) throws UnixIOException {
        Object state = Calls.SCRATCH.get().state;
        try {
            int flags;
            do {
                flags = (int) Calls.FCNTL.invokeExact(state, fd, F_GETFL, 0);
            } while (failed(flags, state));
            if ((flags & O_NONBLOCK) != 0) {
                return false;
            }
            int result;
            do {
                result = (int) Calls.FCNTL.invokeExact(state, fd, F_SETFL, flags | O_NONBLOCK);
            } while (failed(result, state));
            return true;
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("fcntl", e);
        }
    }

    /**
     * poll(2) on one descriptor: waits up to {@code timeoutMillis} (negative:
     * without end; 0: not at all) for any of {@code events} ({@link #POLLIN},
     * {@link #POLLOUT}) and returns the events that are there, 0 on time-out.
     * POLLERR and POLLHUP come whether asked for or not. A signal does not
     * lengthen the wait: the retry waits only for what is left.
     */
    static int poll(int fd, int events, int timeoutMillis) throws UnixIOException {
        Scratch scratch = Calls.SCRATCH.get();
        // A call that does not wait may skip the VM's thread-state change (Linker.Option.critical).
        MethodHandle poll = timeoutMillis == 0 ? Calls.POLL_NOW : Calls.POLL;
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        int timeout = timeoutMillis;
        try {
            while (true) {
                // struct pollfd {int fd; short events; short revents;}: little-endian, so events is the low half of the second int.
                Calls.SET_INT.invokeExact(scratch.buffer, 0L, fd);
                Calls.SET_INT.invokeExact(scratch.buffer, 4L, events & 0xffff);
                int ready = (int) poll.invokeExact(scratch.state, scratch.buffer, 1L, timeout);
                if (ready >= 0) {
                    return ready == 0 ? 0 : (int) Calls.GET_INT.invokeExact(scratch.buffer, 4L) >>> 16;
                }
                failed(ready, scratch.state);  // throws unless a signal interrupted the wait
                if (timeoutMillis > 0) {
                    timeout = (int) Math.max(0, (deadline - System.nanoTime() + 999_999) / 1_000_000);
                }
            }
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("poll", e);
        }
    }

    /** getsockopt(SOL_SOCKET, SO_SNDBUF): the send buffer's size in bytes, as the kernel reports it. */
    static int sendBufferSize(int fd) throws UnixIOException {
        Scratch scratch = Calls.SCRATCH.get();
        try {
            int result;
            do {
                Calls.SET_INT.invokeExact(scratch.length, 0L, 4);
                result = (int) Calls.GETSOCKOPT.invokeExact(scratch.state, fd, SOL_SOCKET, SO_SNDBUF, scratch.buffer,
                        scratch.length);
            } while (failed(result, scratch.state));
            return (int) Calls.GET_INT.invokeExact(scratch.buffer, 0L);
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("getsockopt", e);
        }
    }

    /** epoll_create1(EPOLL_CLOEXEC): a new epoll descriptor, which the caller closes. */
    static int epollCreate() throws UnixIOException {
        Object state = Calls.SCRATCH.get().state;
        try {
            int epfd;
            do {
                epfd = (int) Calls.EPOLL_CREATE1.invokeExact(state, EPOLL_CLOEXEC);
            } while (failed(epfd, state));
            return epfd;
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("epoll_create1", e);
        }
    }

    /**
     * close(2), for the descriptors that {@link #epollCreate} makes. Never
     * made again after EINTR: Linux has freed the number by then, and it may
     * already be another file's.
     */
    static void close(int fd) throws UnixIOException {
        Object state = Calls.SCRATCH.get().state;
        try {
            int result = (int) Calls.CLOSE.invokeExact(state, fd);
            if (result == -1 && Calls.errno(state) != Errno.EINTR) {
                failed(result, state);
            }
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("close", e);
        }
    }

    /**
     * epoll_ctl(2): {@code op} is {@link #EPOLL_CTL_ADD}, {@link #EPOLL_CTL_MOD}
     * or {@link #EPOLL_CTL_DEL}; the event's data is {@code fd} itself, which
     * {@link EpollEvents#fd} gives back.
     */
    static void epollCtl(int epfd, int op, int fd, int events) throws UnixIOException {
        Scratch scratch = Calls.SCRATCH.get();
        try {
            int result;
            do {
                Calls.SET_INT.invokeExact(scratch.buffer, 0L, events);
                Calls.SET_INT.invokeExact(scratch.buffer, Calls.EVENT_DATA, fd);
                Calls.SET_INT.invokeExact(scratch.buffer, Calls.EVENT_DATA + 4, 0);
                result = (int) Calls.EPOLL_CTL.invokeExact(scratch.state, epfd, op, fd, scratch.buffer);
            } while (failed(result, scratch.state));
        } catch (UnixIOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new AssertionError("epoll_ctl", e);
        }
    }

    /**
     * Room for the events of one epoll_wait, in native memory made once and
     * freed with this object. Owned by one thread: each await overwrites
     * what the last one found.
     */
    static final class EpollEvents {
        private final int capacity;
        private final Object events;
        private final Object state;

        /** Room for up to {@code capacity} events a wait. */
        EpollEvents(int capacity) {
            if (capacity <= 0) {
                throw new IllegalArgumentException("capacity " + capacity + " is not positive");
            }
            this.capacity = capacity;
            this.events = Calls.allocate(capacity * Calls.EVENT_SIZE);
            this.state = Calls.allocate(Calls.STATE_SIZE);
        }

        /**
         * epoll_wait(2) for up to {@code timeoutMillis} (negative: without
         * end): the number of events found, 0 on time-out or when a signal
         * came first.
         */
        int await(int epfd, int timeoutMillis) throws UnixIOException {
            try {
                int count = (int) Calls.EPOLL_WAIT.invokeExact(state, epfd, events, capacity, timeoutMillis);
                return failed(count, state) ? 0 : count;
            } catch (UnixIOException | RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new AssertionError("epoll_wait", e);
            }
        }

        /** The descriptor of the {@code i}th event of the last wait. */
        int fd(int i) {
            return intAt(i * Calls.EVENT_SIZE + Calls.EVENT_DATA);
        }

        /** The events (EPOLLIN, ...) of the {@code i}th event of the last wait. */
        int events(int i) {
            return intAt(i * Calls.EVENT_SIZE);
        }

        private int intAt(long offset) {
            try {
                return (int) Calls.GET_INT.invokeExact(events, offset);
            } catch (RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new AssertionError("epoll_event", e);
            }
        }
    }

    /**
     * Whether a call that returned {@code result} is to be made again: false
     * if it succeeded, true if a signal interrupted it; otherwise throws
     * what errno (captured in {@code state}) says.
     */
    private static boolean failed(int result, Object state) throws UnixIOException {
        if (result != -1) {
            return false;
        }
        int errno = Calls.errno(state);
        if (errno == Errno.EINTR) {
            return true;
        }
        throw new UnixIOException(errno, Calls.strerror(errno));
    }

    /** A thread's native memory for the calls' arguments and its captured errno, made once per thread. */
    private record Scratch(Object state, Object buffer, Object length) {
    }

    /** Why the lookups failed, or null; looks only on JDK 24 and later. */
    private static final class Probe {
        static final Throwable FAILURE = probe();

        private static Throwable probe() {
            try {
                MethodHandles.lookup().ensureInitialized(Calls.class);
                return null;
            } catch (ExceptionInInitializerError e) {
                return e.getCause();
            } catch (Throwable e) {
                return e;
            }
        }
    }

    /**
     * The downcall handles and memory accessors, each adapted to take Object
     * for MemorySegment so that call sites compiled for JDK 17 can use
     * invokeExact. Each downcall takes the errno capture segment first.
     */
    private static final class Calls {
        private static final MethodHandles.Lookup LOOKUP = MethodHandles.lookup();
        private static final Class<?> SEGMENT = type("MemorySegment");
        private static final Class<?> LAYOUT = type("MemoryLayout");
        private static final Class<?> OPTION = type("Linker$Option");
        private static final Class<?> OF_INT = type("ValueLayout$OfInt");
        private static final Object INT = constant("ValueLayout", "JAVA_INT");
        private static final Object LONG = constant("ValueLayout", "JAVA_LONG");
        private static final Object ADDRESS = constant("ValueLayout", "ADDRESS");
        private static final Object LINKER = call(type("Linker"), "nativeLinker", null);
        private static final Object LIBC = call(type("Linker"), "defaultLookup", LINKER);
        private static final Object STATE_LAYOUT = call(OPTION, "captureStateLayout", null);
        private static final Method AUTO_ARENA = method(type("Arena"), "ofAuto");
        private static final Method ALLOCATE = method(type("SegmentAllocator"), "allocate", long.class,
                long.class);

        /** struct epoll_event {uint32_t events; uint64_t data;}: packed on x86-64, the data 8-aligned on AArch64. */
        static final long EVENT_SIZE;
        static final long EVENT_DATA;

        static {
            String arch = System.getProperty("os.arch");
            if (!System.getProperty("os.name").equals("Linux") || !(arch.equals("amd64") || arch.equals("aarch64"))) {
                throw new UnsupportedOperationException("Linux on x86-64 or AArch64 only, not on " + arch);
            }
            EVENT_SIZE = arch.equals("amd64") ? 12 : 16;
            EVENT_DATA = arch.equals("amd64") ? 4 : 8;
        }

        static final long STATE_SIZE = (long) call(LAYOUT, "byteSize", STATE_LAYOUT);
        private static final long ERRNO = errnoOffset();

        /** (segment, offset) int and (segment, offset, value) void, for JAVA_INT. */
        static final MethodHandle GET_INT = accessor("get", MethodType.methodType(int.class, OF_INT, long.class));
        static final MethodHandle SET_INT = accessor("set", MethodType.methodType(void.class, OF_INT, long.class, int.class));

        static final MethodHandle SHUTDOWN = downcall("shutdown", true, -1, INT, INT);
        static final MethodHandle FCNTL = downcall("fcntl", true, 2, INT, INT, INT);
        static final MethodHandle POLL = downcall("poll", false, -1, ADDRESS, LONG, INT);
        static final MethodHandle POLL_NOW = downcall("poll", true, -1, ADDRESS, LONG, INT);
        static final MethodHandle GETSOCKOPT = downcall("getsockopt", true, -1, INT, INT, INT, ADDRESS, ADDRESS);
        static final MethodHandle EPOLL_CREATE1 = downcall("epoll_create1", true, -1, INT);
        static final MethodHandle EPOLL_CTL = downcall("epoll_ctl", true, -1, INT, INT, INT, ADDRESS);
        static final MethodHandle CLOSE = downcall("close", false, -1, INT);
        static final MethodHandle EPOLL_WAIT = downcall("epoll_wait", false, -1, INT, ADDRESS, INT, INT);
        /** (errno) String: strerror's text, read up to its NUL. */
        private static final MethodHandle STRERROR = strerrorText();

        static final ThreadLocal<Scratch> SCRATCH = ThreadLocal.withInitial(
                () -> new Scratch(allocate(STATE_SIZE), allocate(16), allocate(4)));

        private Calls() {
        }

        static int errno(Object state) {
            try {
                return (int) GET_INT.invokeExact(state, ERRNO);
            } catch (RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new AssertionError("errno", e);
            }
        }

        static String strerror(int errno) {
            try {
                return (String) STRERROR.invokeExact(errno);
            } catch (RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new AssertionError("strerror", e);
            }
        }

        /** Zeroed native memory, 8-aligned, that the garbage collector frees with its last reference. */
        static Object allocate(long bytes) {
            return invoke(ALLOCATE, invoke(AUTO_ARENA, null), bytes, 8L);
        }

        /**
         * A downcall handle for {@code name}, returning int, that takes the
         * errno capture segment and then {@code args}; critical for calls
         * that never wait; {@code firstVariadic} is the index of the first
         * variadic argument, or -1.
         */
        private static MethodHandle downcall(String name, boolean critical, int firstVariadic, Object... args) {
            Object options = Array.newInstance(OPTION, 1 + (critical ? 1 : 0) + (firstVariadic >= 0 ? 1 : 0));
            int next = 0;
            Array.set(options, next++, invoke(method(OPTION, "captureCallState", String[].class), null,
                    (Object) new String[] {"errno"}));
            if (critical) {
                Array.set(options, next++, invoke(method(OPTION, "critical", boolean.class), null, false));
            }
            if (firstVariadic >= 0) {
                Array.set(options, next, invoke(method(OPTION, "firstVariadicArg", int.class), null, firstVariadic));
            }
            return erased(link(name, options, INT, args));
        }

        /** The C library's {@code name}, returning {@code result}, as a method handle. */
        private static MethodHandle link(String name, Object options, Object result, Object... args) {
            Object parameters = Array.newInstance(LAYOUT, args.length);
            for (int i = 0; i < args.length; i++) {
                Array.set(parameters, i, args[i]);
            }
            Class<?> descriptorType = type("FunctionDescriptor");
            Object descriptor = invoke(method(descriptorType, "of", LAYOUT, LAYOUT.arrayType()), null, result,
                    parameters);
            Optional<?> symbol = (Optional<?>) invoke(method(type("SymbolLookup"), "find", String.class), LIBC, name);
            return (MethodHandle) invoke(method(type("Linker"), "downcallHandle", SEGMENT, descriptorType,
                    OPTION.arrayType()), LINKER,
                    symbol.orElseThrow(() -> new IllegalStateException("the C library has no " + name)),
                    descriptor, options);
        }

        private static MethodHandle strerrorText() {
            MethodHandle strerror = link("strerror", Array.newInstance(OPTION, 0), ADDRESS, INT);
            try {
                // The pointer comes back as a segment of size 0; reinterpret gives it room to its NUL.
                MethodHandle unbounded = MethodHandles.insertArguments(
                        LOOKUP.findVirtual(SEGMENT, "reinterpret", MethodType.methodType(SEGMENT, long.class)),
                        1, Long.MAX_VALUE);
                MethodHandle text = MethodHandles.insertArguments(
                        LOOKUP.findVirtual(SEGMENT, "getString", MethodType.methodType(String.class, long.class)),
                        1, 0L);
                return MethodHandles.filterReturnValue(MethodHandles.filterReturnValue(strerror, unbounded), text);
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException("MemorySegment", e);
            }
        }

        private static long errnoOffset() {
            Class<?> element = type("MemoryLayout$PathElement");
            Object path = Array.newInstance(element, 1);
            Array.set(path, 0, invoke(method(element, "groupElement", String.class), null, "errno"));
            return (long) invoke(method(LAYOUT, "byteOffset", path.getClass()), STATE_LAYOUT, path);
        }

        /** MemorySegment.get or set of JAVA_INT, that layout bound. */
        private static MethodHandle accessor(String name, MethodType type) {
            try {
                return erased(MethodHandles.insertArguments(LOOKUP.findVirtual(SEGMENT, name, type), 1, INT));
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException("MemorySegment." + name, e);
            }
        }

        /** {@code handle} with Object for each MemorySegment parameter. */
        private static MethodHandle erased(MethodHandle handle) {
            MethodType type = handle.type();
            for (int i = 0; i < type.parameterCount(); i++) {
                if (type.parameterType(i) == SEGMENT) {
                    type = type.changeParameterType(i, Object.class);
                }
            }
            return handle.asType(type);
        }

        private static Class<?> type(String name) {
            try {
                return Class.forName("java.lang.foreign." + name);
            } catch (ClassNotFoundException e) {
                throw new IllegalStateException("this JDK has no java.lang.foreign." + name, e);
            }
        }

        private static Object constant(String owner, String name) {
            try {
                return type(owner).getField(name).get(null);
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException(owner + "." + name, e);
            }
        }

        private static Object call(Class<?> owner, String name, Object target) {
            return invoke(method(owner, name), target);
        }

        private static Method method(Class<?> owner, String name, Class<?>... parameters) {
            try {
                return owner.getMethod(name, parameters);
            } catch (NoSuchMethodException e) {
                throw new IllegalStateException(owner.getName() + "." + name, e);
            }
        }

        /** A reflective call, whose own failure (IllegalCallerException when native access is denied) is thrown as is. */
        private static Object invoke(Method method, Object target, Object... args) {
            try {
                return method.invoke(target, args);
            } catch (InvocationTargetException e) {
                Throwable cause = e.getCause();
                if (cause instanceof RuntimeException) {
                    throw (RuntimeException) cause;
                }
                throw new IllegalStateException(method.getName(), cause);
            } catch (IllegalAccessException e) {
                throw new IllegalStateException(method.getName(), e);
            }
        }
    }
}
