package orvant.unix;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.concurrent.TimeUnit;

import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Level;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * What one call of the helper library's C library calls costs, through JNI:
 * poll(fd, POLLOUT, 0), the same poll with a time-out (a socket with room
 * returns at once), and a call of libtarvel.so for comparison (available(),
 * one peeking receive). In this package for the package-private Libc. Each
 * iteration also prints the benchmark thread's CPU time per call.
 */
@State(Scope.Thread)
@BenchmarkMode(Mode.AverageTime)
@OutputTimeUnit(TimeUnit.NANOSECONDS)
public class LibcCalls {
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private UnixServerSocket server;
    private UnixSocket client;
    private UnixSocket peer;
    private USInputStream in;
    private int fd;
    private long calls;
    private long cpuAtStart;

    @Setup
    public void setUp() throws IOException {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-bench-libc-" + ProcessHandle.current().pid());
        server = UnixServerSocket.bind(address);
        client = UnixSocket.connect(address);
        peer = server.accept();
        in = client.getInputStream();
        fd = client.connection().descriptor.fd();
    }

    @Setup(Level.Iteration)
    public void startCounting() {
        calls = 0;
        cpuAtStart = THREADS.getCurrentThreadCpuTime();
    }

    /** Called on the benchmark's thread, as the iteration's setup is. */
    @TearDown(Level.Iteration)
    public void reportCpu() {
        long cpu = THREADS.getCurrentThreadCpuTime() - cpuAtStart;
        System.out.printf("cpu %.1f ns/call over %d calls%n", (double) cpu / Math.max(1, calls), calls);
    }

    @TearDown
    public void tearDown() throws IOException {
        try (UnixServerSocket s = server; UnixSocket c = client; UnixSocket p = peer) {
            // all three closed
        }
    }

    @Benchmark
    public int pollNow() throws IOException {
        calls++;
        return Libc.poll(fd, Libc.POLLOUT, 0);
    }

    @Benchmark
    public int pollWithTimeout() throws IOException {
        calls++;
        return Libc.poll(fd, Libc.POLLOUT, 1000);
    }

    @Benchmark
    public int jniAvailable() throws IOException {
        calls++;
        return in.available();
    }
}
