package orvant.unix.bench;

import java.io.IOException;
import java.util.concurrent.TimeUnit;

import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * One byte there and back: the cost of a round trip, with a peer thread that
 * echoes. {@code tarvel-socket} is tarvel through the java.net.Socket that
 * UnixSocketFactory makes, against {@code tarvel}'s UnixSocket directly.
 */
@State(Scope.Benchmark)
public class PingPong {
    @Param({"tarvel", "tarvel-socket", "jdk", "jdk-stream", "junixsocket", "jnr"})
    public String library;

    private Fixture fixture;
    private final byte[] one = new byte[1];

    @Setup
    public void setUp() throws IOException {
        fixture = Fixture.open(library);
        fixture.startPeer(peer -> {
            byte[] echo = new byte[1];
            while (peer.read(echo, 0, 1) == 1) {
                peer.write(echo, 0, 1);
            }
        });
    }

    @TearDown
    public void tearDown() throws IOException {
        fixture.close();
    }

    @Benchmark
    @BenchmarkMode(Mode.Throughput)
    @OutputTimeUnit(TimeUnit.SECONDS)
    public int roundTrip() throws IOException {
        return exchange();
    }

    @Benchmark
    @BenchmarkMode(Mode.SampleTime)
    @OutputTimeUnit(TimeUnit.MICROSECONDS)
    public int roundTripLatency() throws IOException {
        return exchange();
    }

    private int exchange() throws IOException {
        one[0]++;
        fixture.client.write(one, 0, 1);
        if (fixture.client.read(one, 0, 1) != 1) {
            throw new IOException("the echo ended");
        }
        return one[0];
    }
}
