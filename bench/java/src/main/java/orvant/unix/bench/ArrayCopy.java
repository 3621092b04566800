package orvant.unix.bench;

import java.util.concurrent.TimeUnit;

import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;

/**
 * The JVM's own copy of a whole array in and out of a second one, to hold
 * against the C++ ceiling's copies ({@code ArrayCopies} of the baseline),
 * which stand for what the VM does around every native call on an array.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class ArrayCopy {
    @Param({"8192", "65536"})
    public int arraySize;

    private byte[] array;
    private byte[] elements;

    @Setup
    public void setUp() {
        array = new byte[arraySize];
        elements = new byte[arraySize];
    }

    @Benchmark
    public byte[] inAndOut() {
        System.arraycopy(array, 0, elements, 0, arraySize);
        System.arraycopy(elements, 0, array, 0, arraySize);
        return array;
    }
}
