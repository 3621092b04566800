package orvant.unix.bench;

import java.io.IOException;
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
 * A read of 100 bytes that are already there, on a virtual thread and on a
 * platform thread, in batches of {@value #BATCH}: what looking before waiting
 * costs a virtual thread. A peer thread keeps the socket full.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class VirtualThreadSmallRead {
    static final int BATCH = 20_000;

    @Param({"tarvel", "jdk"})
    public String library;

    @Param({"virtual", "platform"})
    public String threads;

    private Fixture fixture;
    private Batches batches;

    @Setup
    public void setUp() throws IOException {
        fixture = Fixture.open(library);
        fixture.startPeer(peer -> {
            byte[] chunk = new byte[1 << 16];
            while (true) {
                peer.write(chunk, 0, chunk.length);
            }
        });
        byte[] array = new byte[SmallRead.READ_SIZE];
        batches = new Batches(threads, 1, worker -> {
            for (int i = 0; i < BATCH; i++) {
                fixture.client.read(array, 0, array.length);
            }
        });
    }

    @TearDown
    public void tearDown() throws IOException {
        batches.close();
        fixture.close();
    }

    @Benchmark
    @OperationsPerInvocation(BATCH)
    public void reads() throws IOException {
        batches.run();
    }
}
