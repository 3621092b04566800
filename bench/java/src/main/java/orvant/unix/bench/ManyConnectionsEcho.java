package orvant.unix.bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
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
 * A server with a thread per connection, {@value #CONNECTIONS} connections at
 * once, each with a client thread of its own: every client sends
 * {@value #MESSAGE} bytes and reads them back, {@value #ROUNDS} times a batch.
 * One operation is one round trip on one connection; all threads are of the
 * kind measured.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class ManyConnectionsEcho {
    static final int CONNECTIONS = 1_000;
    static final int ROUNDS = 100;
    static final int MESSAGE = 100;

    @Param({"tarvel", "jdk"})
    public String library;

    @Param({"virtual", "platform"})
    public String threads;

    private Path directory;
    private Listener listener;
    private final List<Connection> clients = new ArrayList<>();
    private final List<Connection> servers = new ArrayList<>();
    private Batches batches;

    @Setup
    public void setUp() throws IOException {
        directory = Files.createTempDirectory("tarvel-bench-");
        Library chosen = Library.named(library);
        listener = chosen.listen(directory.resolve("s"));
        for (int i = 0; i < CONNECTIONS; i++) {
            clients.add(chosen.connect(directory.resolve("s")));
            Connection server = listener.accept();
            servers.add(server);
            VirtualThreadFixtures.startOfKind(threads, "echo-" + i, () -> {
                byte[] buffer = new byte[MESSAGE];
                try {
                    for (int n; (n = server.read(buffer, 0, buffer.length)) != -1; ) {
                        server.write(buffer, 0, n);
                    }
                } catch (IOException endedByClose) {
                    // the benchmark closed its end
                }
            });
        }
        batches = new Batches(threads, CONNECTIONS, worker -> {
            Connection client = clients.get(worker);
            byte[] message = new byte[MESSAGE];
            byte[] reply = new byte[MESSAGE];
            for (int round = 0; round < ROUNDS; round++) {
                message[0] = (byte) round;
                client.write(message, 0, MESSAGE);
                for (int got = 0; got < MESSAGE; ) {
                    int n = client.read(reply, got, MESSAGE - got);
                    if (n == -1) {
                        throw new IOException("the echo ended");
                    }
                    got += n;
                }
            }
        });
    }

    @TearDown
    public void tearDown() throws IOException {
        batches.close();
        for (Connection client : clients) {
            client.close();
        }
        for (Connection server : servers) {
            server.close();
        }
        listener.close();
        Files.deleteIfExists(directory.resolve("s"));
        Files.deleteIfExists(directory);
    }

    @Benchmark
    @OperationsPerInvocation(CONNECTIONS * ROUNDS)
    public void roundTrips() throws IOException {
        batches.run();
    }
}
