package orvant.unix.bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

import orvant.unix.VirtualThreadFixtures;

import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OperationsPerInvocation;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * One byte there and back, both ends on threads of the kind measured
 * (virtual or platform), run in batches of {@value #BATCH} round trips.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class VirtualThreadPingPong {
    static final int BATCH = 2_000;

    @Param({"tarvel", "jdk"})
    public String library;

    @Param({"virtual", "platform"})
    public String threads;

    private Path directory;
    private Listener listener;
    private Connection client;
    private Connection server;
    private Batches batches;

    @Setup
    public void setUp() throws IOException {
        directory = Files.createTempDirectory("tarvel-bench-");
        Library chosen = Library.named(library);
        listener = chosen.listen(directory.resolve("s"));
        client = chosen.connect(directory.resolve("s"));
        server = listener.accept();
        VirtualThreadFixtures.startOfKind(threads, "echo", () -> {
            byte[] echo = new byte[1];
            try {
                while (server.read(echo, 0, 1) == 1) {
                    server.write(echo, 0, 1);
                }
            } catch (IOException endedByClose) {
                // the benchmark closed its end
            }
        });
        batches = roundTrips(threads, client);
    }

    /** Batches of {@value #BATCH} round trips of one byte on {@code client}, on a thread of kind {@code threads}. */
    static Batches roundTrips(String threads, Connection client) {
        byte[] one = new byte[1];
        return new Batches(threads, 1, worker -> {
            for (int i = 0; i < BATCH; i++) {
                one[0]++;
                client.write(one, 0, 1);
                if (client.read(one, 0, 1) != 1) {
                    throw new IOException("the echo ended");
                }
            }
        });
    }

    @TearDown
    public void tearDown() throws IOException {
        batches.close();
        client.close();
        server.close();
        listener.close();
        Files.deleteIfExists(directory.resolve("s"));
        Files.deleteIfExists(directory);
    }

    @Benchmark
    @OperationsPerInvocation(BATCH)
    public void roundTrips() throws IOException {
        batches.run();
    }
}
