package orvant.unix.bench;

import java.lang.management.ManagementFactory;

/**
 * The C++ ceiling's stream loop run on two Java threads of this JVM, each in
 * one native call that loops by itself: what the loop costs inside a VM's
 * process, without a JNI call per write. Prints, for each of five blocks of
 * 600,000 writes of {@code size} bytes, the µs per write and the process's
 * CPU µs per write. The library comes from {@code -Dceiling.library=PATH}
 * (bench/native/build/libin_jvm_ceiling.so).
 *
 * <pre>java -Dceiling.library=... -cp ... orvant.unix.bench.InJvmCeiling 8192</pre>
 */
public final class InJvmCeiling {
    private static final long WRITES_PER_BLOCK = 600_000;

    private InJvmCeiling() {
    }

    private static native long socketPair();

    private static native void write(int fd, int size, long count);

    private static native void drain(int fd, int size);

    public static void main(String[] args) {
        System.load(System.getProperty("ceiling.library"));
        int size = Integer.parseInt(args[0]);
        long pair = socketPair();
        int writing = (int) (pair >>> 32);
        int reading = (int) pair;
        Thread peer = new Thread(() -> drain(reading, size), "bench-peer");
        peer.setDaemon(true);
        peer.start();
        var system = (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
        write(writing, size, WRITES_PER_BLOCK / 3);  // the peer's start, the pages of the queue
        for (int block = 0; block < 5; block++) {
            long start = System.nanoTime();
            long cpuStart = system.getProcessCpuTime();
            write(writing, size, WRITES_PER_BLOCK);
            double micros = (System.nanoTime() - start) / 1000.0 / WRITES_PER_BLOCK;
            double cpuMicros = (system.getProcessCpuTime() - cpuStart) / 1000.0 / WRITES_PER_BLOCK;
            System.out.printf("%.3f %.3f%n", micros, cpuMicros);
        }
    }
}
