package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/** A connection used through a pair of streams, closed through their socket. */
class StreamConnection implements Connection {
    private final InputStream input;
    private final OutputStream output;
    private final Closeable socket;

    StreamConnection(InputStream input, OutputStream output, Closeable socket) {
        this.input = input;
        this.output = output;
        this.socket = socket;
    }

    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
        return input.read(buffer, offset, length);
    }

    @Override
    public void write(byte[] buffer, int offset, int length) throws IOException {
        output.write(buffer, offset, length);
    }

    @Override
    public void close() throws IOException {
        socket.close();
    }
}
