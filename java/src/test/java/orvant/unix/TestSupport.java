package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

import org.junit.jupiter.api.function.Executable;

/**
 * Fixtures shared by the suites: connected pairs, raw native calls, every use
 * of a socket, and the suites' one table of errno numbers and one look at the
 * process's open descriptors.
 */
public final class TestSupport {
    // The library's own table of Linux's numbers, under the names the suites use.
    public static final int ENOENT = Errno.ENOENT;
    public static final int EINVAL = Errno.EINVAL;
    public static final int EMFILE = Errno.EMFILE;
    public static final int EPIPE = Errno.EPIPE;
    public static final int EADDRINUSE = Errno.EADDRINUSE;
    public static final int ECONNRESET = Errno.ECONNRESET;
    public static final int ECONNREFUSED = Errno.ECONNREFUSED;

    private static final AtomicInteger NAMES = new AtomicInteger();

    private TestSupport() {
    }

    /** An abstract name no other test (nor another process's run of this suite) uses. */
    static UnixSocketAddress uniqueAbstractName() {
        return UnixSocketAddress.abstractName("tarvel-test-" + ProcessHandle.current().pid() + "-" + NAMES.incrementAndGet());
    }

    /** A listening server, a client connected to it, and the server's end of that connection. */
    record Connection(UnixServerSocket server, UnixSocket client, UnixSocket peer) implements AutoCloseable {
        static Connection open() throws IOException {
            return open(uniqueAbstractName());
        }

        static Connection open(UnixSocketAddress address) throws IOException {
            UnixServerSocket server = UnixServerSocket.bind(address);
            try {
                UnixSocket client = UnixSocket.connect(address);
                return new Connection(server, client, server.accept());
            } catch (IOException | RuntimeException e) {
                server.close();
                throw e;
            }
        }

        @Override
        public void close() throws IOException {
            try (UnixServerSocket s = server; UnixSocket c = client; UnixSocket p = peer) {
                // closes all three, reporting the first failure
            }
        }
    }

    /** Bytes written at each end arrive at the other. */
    static void assertConnected(UnixSocket one, UnixSocket other) throws IOException {
        one.getOutputStream().write(ascii("ping"));
        assertEquals("ping", new String(other.getInputStream().readNBytes(4), StandardCharsets.US_ASCII));
        other.getOutputStream().write(ascii("pong"));
        assertEquals("pong", new String(one.getInputStream().readNBytes(4), StandardCharsets.US_ASCII));
    }

    /**
     * Waits until {@code thread} is inside the native method {@code method}
     * (any native method when null): its call into the library or the kernel
     * is under way.
     */
    public static void awaitInNativeMethod(Thread thread, String method) throws InterruptedException {
        long deadline = System.nanoTime() + VirtualThreadFixtures.HANG.toNanos();
        while (true) {
            StackTraceElement[] stack = thread.getStackTrace();
            if (stack.length > 0 && stack[0].isNativeMethod() && (method == null || stack[0].getMethodName().equals(method))) {
                return;
            }
            assertTrue(thread.isAlive(), thread + " ended before it reached the native call");
            assertTrue(System.nanoTime() < deadline, thread + " never reached the native call");
            Thread.sleep(1);
        }
    }

    /**
     * The descriptors this process has open, by number, each with what it
     * refers to (a file's path, or "socket:[inode]"); the listing's own is left
     * out. Every count of descriptors in the suites comes from here.
     */
    public static Map<Integer, Path> descriptors() {
        Map<Integer, Path> open = new LinkedHashMap<>();
        try (Stream<Path> entries = Files.list(Paths.get("/proc/self/fd"))) {
            Path listing = Paths.get("/proc/self/fd").toRealPath();
            for (Path entry : (Iterable<Path>) entries::iterator) {
                try {
                    Path target = Files.readSymbolicLink(entry);
                    if (!target.equals(listing)) {
                        open.put(Integer.parseInt(entry.getFileName().toString()), target);
                    }
                } catch (IOException gone) {
                    // closed while it was listed
                }
            }
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
        return open;
    }

    public static int openDescriptors() {
        return descriptors().size();
    }

    /**
     * The socket descriptors this process has open. Tests compare these where
     * the VM may open a file of its own (a jar) at any time, but no socket.
     */
    public static int openSockets() {
        return socketNumbers().size();
    }

    public static Set<Integer> socketNumbers() {
        Set<Integer> sockets = new HashSet<>();
        descriptors().forEach((number, target) -> {
            if (target.toString().startsWith("socket:")) {
                sockets.add(number);
            }
        });
        return sockets;
    }

    /** What descriptor {@code number} refers to now, or null if it is not open. */
    public static Path targetOf(int number) {
        return descriptors().get(number);
    }

    /** The descriptor number under which this process has {@code file} open (the first one found). */
    public static int descriptorOf(Path file) throws IOException {
        Path target = file.toRealPath();
        return descriptors().entrySet().stream().filter(entry -> entry.getValue().equals(target)).findFirst()
                .orElseThrow(() -> new IllegalStateException(file + " is not open")).getKey();
    }

    /** What changes when a file is removed and made again, rewritten or touched: inode, mode, ctime and mtime. */
    static java.util.Map<String, Object> identity(Path file) throws IOException {
        return Files.readAttributes(file, "unix:ino,mode,ctime,lastModifiedTime", java.nio.file.LinkOption.NOFOLLOW_LINKS);
    }

    static boolean isSocket(Path file) throws IOException {
        return ((Integer) Files.getAttribute(file, "unix:mode", java.nio.file.LinkOption.NOFOLLOW_LINKS) & 0170000) == 0140000;
    }

    static int fd(UnixSocket socket) throws SocketException {
        return socket.connection().descriptor.fd();
    }

    static int fd(UnixServerSocket server) throws SocketException {
        return server.descriptor().fd();
    }

    /** The raw bytes of /proc/net/unix: the kernel's own list of bound names, path bytes unencoded. */
    static byte[] kernelSocketTable() throws IOException {
        return Files.readAllBytes(Paths.get("/proc/net/unix"));
    }

    static boolean contains(byte[] haystack, byte[] needle) {
        outer:
        for (int i = 0; i + needle.length <= haystack.length; i++) {
            for (int j = 0; j < needle.length; j++) {
                if (haystack[i + j] != needle[j]) {
                    continue outer;
                }
            }
            return true;
        }
        return false;
    }

    static byte[] concat(byte[]... parts) {
        int total = 0;
        for (byte[] part : parts) {
            total += part.length;
        }
        byte[] all = new byte[total];
        int at = 0;
        for (byte[] part : parts) {
            System.arraycopy(part, 0, all, at, part.length);
            at += part.length;
        }
        return all;
    }

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    /** Bytes that differ from position to position and from seed to seed, so a shifted or swapped block shows. */
    static byte[] pattern(int size, int seed) {
        byte[] bytes = new byte[size];
        int x = seed * 0x9E3779B9 + 1;
        for (int i = 0; i < size; i++) {
            x ^= x << 13;
            x ^= x >>> 17;
            x ^= x << 5;
            bytes[i] = (byte) x;
        }
        return bytes;
    }

    /** Reads until end of stream; fails if more than {@code limit} bytes come. */
    static byte[] readToEnd(InputStream in, int limit) throws IOException {
        byte[] all = new byte[limit + 1];
        int got = 0;
        while (true) {
            int n = in.read(all, got, all.length - got);
            if (n == -1) {
                break;
            }
            got += n;
            if (got > limit) {
                throw new AssertionError("more than " + limit + " bytes arrived");
            }
        }
        byte[] exact = new byte[got];
        System.arraycopy(all, 0, exact, 0, got);
        return exact;
    }

    /** Runs {@code task} on a new daemon thread. */
    static <T> CompletableFuture<T> inBackground(Callable<T> task) {
        CompletableFuture<T> result = new CompletableFuture<>();
        Thread thread = new Thread(() -> {
            try {
                result.complete(task.call());
            } catch (Throwable e) {
                result.completeExceptionally(e);
            }
        }, "test-background");
        thread.setDaemon(true);
        thread.start();
        return result;
    }

    public static UnixIOException assertUnixError(int errno, String message, Executable call) {
        UnixIOException e = assertThrows(UnixIOException.class, call);
        assertEquals(errno, e.errno(), "errno");
        assertEquals(message, e.getMessage());
        return e;
    }

    public static void assertSocketClosed(Executable call) {
        SocketException e = assertThrows(SocketException.class, call);
        assertSame(SocketException.class, e.getClass(), "a plain SocketException, not " + e.getClass());
        assertEquals("Socket closed", e.getMessage());
    }

    /** A call of a socket, or of one of its streams taken while it was open. */
    public interface SocketUse {
        void on(UnixSocket socket, USInputStream in, USOutputStream out) throws Throwable;
    }

    public record NamedUse(String name, SocketUse use) {
        @Override
        public String toString() {
            return name;
        }
    }

    /** Every call of a socket and its streams, empty regions included; once the socket is closed each says "Socket closed". */
    public static List<NamedUse> everyUseOfASocket() {
        byte[] ten = new byte[10];
        return List.of(
                new NamedUse("getInputStream", (s, in, out) -> s.getInputStream()),
                new NamedUse("getOutputStream", (s, in, out) -> s.getOutputStream()),
                new NamedUse("setSoTimeout", (s, in, out) -> s.setSoTimeout(10)),
                new NamedUse("getSoTimeout", (s, in, out) -> s.getSoTimeout()),
                new NamedUse("read()", (s, in, out) -> in.read()),
                new NamedUse("read(byte[])", (s, in, out) -> in.read(ten)),
                new NamedUse("read(byte[], 0, 0)", (s, in, out) -> in.read(ten, 0, 0)),
                new NamedUse("read(new byte[0])", (s, in, out) -> in.read(new byte[0])),
                new NamedUse("available", (s, in, out) -> in.available()),
                new NamedUse("write(int)", (s, in, out) -> out.write(1)),
                new NamedUse("write(byte[])", (s, in, out) -> out.write(ten)),
                new NamedUse("write(new byte[0])", (s, in, out) -> out.write(new byte[0])),
                new NamedUse("write(byte[], 10, 0)", (s, in, out) -> out.write(ten, 10, 0)),
                new NamedUse("write(byte[][])", (s, in, out) -> out.write(new byte[][] {{1}, {2}})),
                new NamedUse("write of empty arrays", (s, in, out) -> out.write(new byte[][] {{}, {}})),
                new NamedUse("write(new byte[0][])", (s, in, out) -> out.write(new byte[0][])),
                new NamedUse("setPassCredentials", (s, in, out) -> s.setPassCredentials(true)),
                new NamedUse("sendCredentials", (s, in, out) -> s.sendCredentials((byte) 1)),
                new NamedUse("receiveCredentials", (s, in, out) -> s.receiveCredentials()),
                new NamedUse("peerCredentials", (s, in, out) -> s.peerCredentials()),
                new NamedUse("requirePeerUid", (s, in, out) -> s.requirePeerUid(0)),
                new NamedUse("requireSameUser", (s, in, out) -> s.requireSameUser()));
    }

    /** True when nothing is queued for {@code socket} to read: a peek that does not wait finds nothing. */
    static boolean nothingQueued(UnixSocket socket) throws Throwable {
        return Raw.recv(fd(socket), new byte[1], 0, 1, Descriptor.MSG_PEEK | Descriptor.MSG_DONTWAIT, 0) == -1;
    }

    /** A JVM that runs {@code main} with this run's class path. */
    static ProcessBuilder childJvm(Class<?> main, String... args) {
        List<String> command = new ArrayList<>(List.of(Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "--enable-native-access=ALL-UNNAMED",  // else JDK 24 and later warn as the library loads
                "-cp", System.getProperty("tarvel.test.classpath",
                        System.getProperty("surefire.test.class.path", System.getProperty("java.class.path"))),
                main.getName()));
        command.addAll(List.of(args));
        return new ProcessBuilder(command);
    }

    /**
     * Runs {@code main} in a child JVM with this run's class path, in the
     * given locale ({@code LANG}; null for none: every LANG, LANGUAGE and LC_
     * variable removed), and returns what it printed; fails if it fails.
     */
    static String runInChildJvm(String locale, Class<?> main, String... args) throws IOException, InterruptedException {
        ProcessBuilder builder = childJvm(main, args);
        builder.environment().keySet().removeIf(name -> name.equals("LANG") || name.equals("LANGUAGE") || name.startsWith("LC_"));
        if (locale != null) {
            builder.environment().put("LANG", locale);
        }
        return runToEnd(builder);
    }

    /** Runs the child JVM that {@code builder} starts and returns what it printed; fails if it fails or hangs. */
    static String runToEnd(ProcessBuilder builder) throws IOException, InterruptedException {
        Path log = Files.createTempFile("tarvel-child-", ".out");
        try {
            Process child = builder.redirectErrorStream(true).redirectOutput(log.toFile()).start();
            if (!child.waitFor(60, java.util.concurrent.TimeUnit.SECONDS)) {
                child.destroyForcibly().waitFor();
                throw new AssertionError("the child JVM hung: " + Files.readString(log, StandardCharsets.UTF_8));
            }
            String output = Files.readString(log, StandardCharsets.UTF_8);
            assertEquals(0, child.exitValue(), output);
            return output;
        } finally {
            Files.delete(log);
        }
    }

    /** The private native methods, called as the managed classes call them, for what only the raw calls show. */
    static final class Raw {
        private Raw() {
        }

        static int bind(String address, boolean abstractName) throws Throwable {
            return (int) call(UnixServerSocket.class, "native_bind", new Class<?>[] {String.class, boolean.class},
                    address, abstractName);
        }

        static int connect(String address, boolean abstractName) throws Throwable {
            return (int) call(UnixSocket.class, "native_connect", new Class<?>[] {String.class, boolean.class},
                    address, abstractName);
        }

        static int accept(int fd) throws Throwable {
            return (int) call(UnixServerSocket.class, "native_accept", new Class<?>[] {int.class}, fd);
        }

        static void closeServer(int fd) throws Throwable {
            call(UnixServerSocket.class, "native_close", new Class<?>[] {int.class}, fd);
        }

        static int recv(int fd, byte[] buffer, int offset, int length, int flags, int timeoutMicros) throws Throwable {
            return (int) call(USInputStream.class, "native_recv",
                    new Class<?>[] {int.class, byte[].class, int.class, int.class, int.class, int.class},
                    fd, buffer, offset, length, flags, timeoutMicros);
        }

        static int send(int fd, byte[] buffer, int offset, int length) throws Throwable {
            return (int) call(USOutputStream.class, "native_send",
                    new Class<?>[] {int.class, byte[].class, int.class, int.class}, fd, buffer, offset, length);
        }

        static byte recvCreds(int fd, int[] credentials) throws Throwable {
            return (byte) call(UnixSocket.class, "native_recv_creds", new Class<?>[] {int.class, int[].class},
                    fd, credentials);
        }

        private static Object call(Class<?> owner, String name, Class<?>[] types, Object... args) throws Throwable {
            NativeLibrary.ensureLoaded();
            Method method = owner.getDeclaredMethod(name, types);
            method.setAccessible(true);
            try {
                return method.invoke(null, args);
            } catch (InvocationTargetException e) {
                throw e.getCause();
            }
        }
    }

    /** Files opened only to push the numbers of later descriptors up. */
    static final class DescriptorFiller implements AutoCloseable {
        private final List<java.nio.channels.FileChannel> channels = new ArrayList<>();

        DescriptorFiller(int count) throws IOException {
            try {
                for (int i = 0; i < count; i++) {
                    channels.add(java.nio.channels.FileChannel.open(Paths.get("/dev/null")));
                }
            } catch (IOException | RuntimeException e) {
                close();
                throw e;
            }
        }

        @Override
        public void close() throws IOException {
            for (java.nio.channels.FileChannel channel : channels) {
                channel.close();
            }
        }
    }
}
