package orvant.unix;

/**
 * Small arrays, kept per stream, for transfers whose array is far larger than
 * the bytes moved. The library copies a whole array in and out on every call,
 * so a 100-byte read into a 16 MiB array would otherwise copy 32 MiB. Sizes
 * are powers of two up to {@value #LARGEST} bytes, each made once.
 */
final class ScratchBuffers {
    static final int LARGEST = 1 << 16;

    /** Made on first use: most streams never need a scratch array. */
    private byte[][] bySize;

    /**
     * The array to move {@code length} bytes of {@code array} through: a
     * scratch array when it is smaller than {@code array}, else null, and
     * {@code array} itself is cheaper.
     */
    byte[] through(byte[] array, int length) {
        int size = sizeFor(length);
        return array.length > size ? ofSize(size) : null;
    }

    /** A scratch array of at least min(length, LARGEST) bytes. */
    byte[] atLeast(int length) {
        return ofSize(sizeFor(length));
    }

    private byte[] ofSize(int size) {
        if (bySize == null) {
            bySize = new byte[Integer.numberOfTrailingZeros(LARGEST) + 1][];
        }
        int index = Integer.numberOfTrailingZeros(size);
        byte[] scratch = bySize[index];
        if (scratch == null) {
            scratch = new byte[size];
            bySize[index] = scratch;
        }
        return scratch;
    }

    /** The smallest power of two at or above min(length, LARGEST). */
    private static int sizeFor(int length) {
        int bounded = Math.min(length, LARGEST);
        return bounded <= 1 ? 1 : Integer.highestOneBit(bounded - 1) << 1;
    }
}
