package orvant.unix;

import java.util.concurrent.atomic.AtomicReferenceArray;

/**
 * Arrays that transfers go through instead of the caller's array, shared by
 * every socket of the process. The library takes a copy of the whole array
 * on every call and writes the whole copy back when it is done, so a call on
 * the caller's array would copy all of it (32 MiB for a 100-byte read into
 * 16 MiB) and would undo whatever another thread wrote into it meanwhile.
 *
 * <p>The arrays come in powers of two from {@value #SMALLEST} to
 * {@value #LARGEST} bytes, so that the library's copy stays near the size of
 * the transfer. A few of each size are kept between calls, in slots spread
 * by thread so that threads seldom meet in one; a transfer that finds none
 * makes one, and one given back to full slots is left to the collector. So a
 * connection keeps nothing between its calls, and the process keeps at most
 * {@code 2 * SLOTS} times {@value #LARGEST} bytes in all.
 */
final class ScratchArrays {
    static final int SMALLEST = 1 << 9;
    static final int LARGEST = 1 << 16;
    /** Slots per size: a power of two, about twice the CPUs. */
    private static final int SLOTS = Integer.highestOneBit(Math.max(2, Runtime.getRuntime().availableProcessors()) * 2);
    private static final int SIZES = Integer.numberOfTrailingZeros(LARGEST) - Integer.numberOfTrailingZeros(SMALLEST) + 1;
    private static final AtomicReferenceArray<byte[]> KEPT = new AtomicReferenceArray<>(SIZES * SLOTS);

    private ScratchArrays() {
    }

    /** An array of at least min(length, LARGEST) bytes, to be given back with {@link #give}. */
    static byte[] take(int length) {
        int size = sizeFor(length);
        int base = sizeIndex(size) * SLOTS;
        int slot = slotOfThisThread();
        for (int probe = 0; probe < 2; probe++) {
            byte[] kept = KEPT.getAndSet(base + (slot + probe & SLOTS - 1), null);
            if (kept != null) {
                return kept;
            }
        }
        return new byte[size];
    }

    /** Keeps {@code array} for the next transfer of its size, if a slot is free. */
    static void give(byte[] array) {
        int base = sizeIndex(array.length) * SLOTS;
        int slot = slotOfThisThread();
        for (int probe = 0; probe < 2; probe++) {
            if (KEPT.compareAndSet(base + (slot + probe & SLOTS - 1), null, array)) {
                return;
            }
        }
    }

    /** The smallest power of two at or above {@code length}, within SMALLEST..LARGEST. */
    static int sizeFor(int length) {
        int bounded = Math.max(SMALLEST, Math.min(length, LARGEST));
        return Integer.highestOneBit(bounded - 1) << 1;
    }

    private static int sizeIndex(int size) {
        return Integer.numberOfTrailingZeros(size) - Integer.numberOfTrailingZeros(SMALLEST);
    }

    @SuppressWarnings("deprecation")  // Thread.threadId() is JDK 19's; getId() gives the same number
    private static int slotOfThisThread() {
        long id = Thread.currentThread().getId();
        return (int) (id * 0x9E3779B97F4A7C15L >>> 40);
    }
}
