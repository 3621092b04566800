package orvant.unix.bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ByteChannel;
import java.nio.channels.GatheringByteChannel;

/**
 * A connection used through a channel with heap buffers. The buffers that
 * wrap the benchmark's arrays are made once and reused, as a careful caller
 * would, so what is measured is the channel and not the wrapping.
 */
final class ChannelConnection implements Connection {
    private final ByteChannel channel;
    private byte[] wrappedArray;
    private ByteBuffer wrapper;
    private byte[][] wrappedArrays;
    private ByteBuffer[] wrappers;

    ChannelConnection(ByteChannel channel) {
        this.channel = channel;
    }

    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
        return channel.read(region(buffer, offset, length));
    }

    @Override
    public void write(byte[] buffer, int offset, int length) throws IOException {
        ByteBuffer region = region(buffer, offset, length);
        while (region.hasRemaining()) {
            channel.write(region);
        }
    }

    @Override
    public void writeGathered(byte[][] arrays) throws IOException {
        if (!(channel instanceof GatheringByteChannel gathering)) {
            writeEach(arrays);
            return;
        }
        if (arrays != wrappedArrays) {
            wrappers = new ByteBuffer[arrays.length];
            for (int i = 0; i < arrays.length; i++) {
                wrappers[i] = ByteBuffer.wrap(arrays[i]);
            }
            wrappedArrays = arrays;
        }
        for (ByteBuffer each : wrappers) {
            each.clear();
        }
        // A channel may take only part of the arrays per call (some take only
        // the first): go on from the first array not yet written.
        for (int first = 0; first < wrappers.length; ) {
            gathering.write(wrappers, first, wrappers.length - first);
            while (first < wrappers.length && !wrappers[first].hasRemaining()) {
                first++;
            }
        }
    }

    private ByteBuffer region(byte[] buffer, int offset, int length) {
        if (buffer != wrappedArray) {
            wrapper = ByteBuffer.wrap(buffer);
            wrappedArray = buffer;
        }
        wrapper.limit(offset + length).position(offset);
        return wrapper;
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
