package orvant.unix;

/**
 * Small arrays, kept per stream, that transfers go through instead of the
 * caller's array. The library takes a copy of the whole array on every call
 * and writes the whole copy back when it is done, so a call on the caller's
 * array would copy all of it (32 MiB for a 100-byte read into 16 MiB) and
 * would undo whatever another thread wrote into it meanwhile, inside the
 * region or outside it. Sizes are powers of two up to {@value #LARGEST}
 * bytes, each made once.
 */
final class ScratchBuffers {
    static final int LARGEST = 1 << 16;

    /** Made on first use: most streams never need a scratch array. */
    private byte[][] bySize;

    /**
     * The array to read {@code length} bytes into, for the region from
     * {@code offset} of {@code array}: null when that region is the whole of
     * a small {@code array}, which then takes the bytes itself (every byte
     * that the write-back touches is the read's to fill), else a scratch
     * array of at least min(length, LARGEST) bytes.
     */
    byte[] forRead(byte[] array, int offset, int length) {
        boolean whole = offset == 0 && length == array.length;
        return whole && length <= LARGEST ? null : atLeast(length);
    }

    /**
     * A scratch array of at least min(length, LARGEST) bytes. Writes always
     * go through one: the write-back would change the caller's source.
     */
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
