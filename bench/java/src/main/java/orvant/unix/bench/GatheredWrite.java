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
 * 1024 arrays of 100 bytes per operation, as one gathered write or as 1024
 * single writes, while a peer thread drains.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class GatheredWrite {
    static final int ARRAYS = 1024;
    static final int ARRAY_SIZE = 100;

    @Param({"tarvel", "jdk", "junixsocket", "jnr"})
    public String library;

    private Fixture fixture;
    private final byte[][] arrays = new byte[ARRAYS][ARRAY_SIZE];

    @Setup
    public void setUp() throws IOException {
        fixture = Fixture.open(library);
        fixture.startPeer(peer -> Fixture.drain(peer, 1 << 16));
    }

    @TearDown
    public void tearDown() throws IOException {
        fixture.close();
    }

    @Benchmark
    public void gathered() throws IOException {
        fixture.client.writeGathered(arrays);
    }

    @Benchmark
    public void singleWrites() throws IOException {
        fixture.client.writeEach(arrays);
    }
}
