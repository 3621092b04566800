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
 * One read of 100 bytes, into an array of 100 bytes or of 16 MiB: what a
 * small read costs when the array around it is huge. A peer thread keeps the
 * socket full with 64 KiB writes.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class SmallRead {
    static final int READ_SIZE = 100;

    @Param({"tarvel", "jdk", "jdk-stream", "junixsocket", "jnr"})
    public String library;

    @Param({"100", "16777216"})
    public int arraySize;

    private Fixture fixture;
    private byte[] array;

    @Setup
    public void setUp() throws IOException {
        array = new byte[arraySize];
        fixture = Fixture.open(library);
        fixture.startPeer(peer -> {
            byte[] chunk = new byte[1 << 16];
            while (true) {
                peer.write(chunk, 0, chunk.length);
            }
        });
    }

    @TearDown
    public void tearDown() throws IOException {
        fixture.close();
    }

    @Benchmark
    public int read() throws IOException {
        return fixture.client.read(array, 0, READ_SIZE);
    }
}
