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

/** One write of a whole array per operation, while a peer thread reads into an array of the same size. */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class Streaming {
    @Param({"tarvel", "jdk", "jdk-stream", "junixsocket", "jnr"})
    public String library;

    @Param({"8192", "65536"})
    public int arraySize;

    private Fixture fixture;
    private byte[] array;

    @Setup
    public void setUp() throws IOException {
        array = new byte[arraySize];
        fixture = Fixture.open(library);
        fixture.startPeer(peer -> Fixture.drain(peer, arraySize));
    }

    @TearDown
    public void tearDown() throws IOException {
        fixture.close();
    }

    @Benchmark
    public void write() throws IOException {
        fixture.client.write(array, 0, array.length);
    }
}
