package orvant.unix.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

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
 * One byte there and back to an echo in another process, as a client meets
 * a local daemon: the echo (Python, one blocking thread) answers each byte
 * as it comes, so only the client's side is the library's. The round
 * trips run in the batches of {@link VirtualThreadPingPong}, on a thread of
 * the kind measured.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class ProcessPingPong {
    private static final String ECHO = String.join("\n",
            "import socket, sys",
            "listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)",
            "listener.bind(sys.argv[1])",
            "listener.listen(1)",
            "print('listening', flush=True)",
            "peer, _ = listener.accept()",
            "while True:",
            "    byte = peer.recv(1)",
            "    if not byte:",
            "        break",
            "    peer.sendall(byte)");

    @Param({"tarvel", "jdk"})
    public String library;

    @Param({"virtual", "platform"})
    public String threads;

    private Path directory;
    private Process echo;
    private Connection client;
    private Batches batches;

    @Setup
    public void setUp() throws IOException {
        directory = Files.createTempDirectory("tarvel-bench-");
        Path socket = directory.resolve("s");
        echo = new ProcessBuilder("python3", "-c", ECHO, socket.toString())
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader echoSays = new BufferedReader(new InputStreamReader(echo.getInputStream(), StandardCharsets.US_ASCII));
        if (!"listening".equals(echoSays.readLine())) {
            throw new IllegalStateException("the echo did not start listening");
        }
        client = Library.named(library).connect(socket);
        batches = VirtualThreadPingPong.roundTrips(threads, client);
    }

    @TearDown
    public void tearDown() throws IOException, InterruptedException {
        batches.close();
        client.close();
        echo.waitFor();
        Files.deleteIfExists(directory.resolve("s"));
        Files.deleteIfExists(directory);
    }

    @Benchmark
    @OperationsPerInvocation(VirtualThreadPingPong.BATCH)
    public void roundTrips() throws IOException {
        batches.run();
    }
}
