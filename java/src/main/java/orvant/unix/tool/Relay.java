package orvant.unix.tool;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;

import orvant.unix.UnixSocket;

/**
 * Copies standard input to the current connection, and each connection to
 * standard output. One thread reads standard input for the whole run, so
 * with several connections one after another no input is read twice or by
 * two readers; a chunk read while no connection is there waits for the next.
 *
 * <p>The library has no way to shut down only the writing half of a
 * connection, so at the end of standard input the relay either stops writing
 * and reads on until the peer closes, or ({@code closeOnEof}) closes the
 * connection, which the peer reads as end of stream.
 */
final class Relay {
    private static final int CHUNK = 64 * 1024;

    private final InputStream stdin;
    private final OutputStream stdout;
    private final PrintStream stderr;
    private final boolean closeOnEof;

    /** The connection that standard input goes to; null between connections. Guarded by this. */
    private UnixSocket current;
    /** Guarded by this. */
    private boolean inputEnded;
    /** Whether writing to the current connection failed. Guarded by this. */
    private boolean writeFailed;
    private Thread pump;

    Relay(InputStream stdin, OutputStream stdout, PrintStream stderr, boolean closeOnEof) {
        this.stdin = stdin;
        this.stdout = stdout;
        this.stderr = stderr;
        this.closeOnEof = closeOnEof;
    }

    /**
     * Relays one connection until the peer closes it (or, with {@code
     * closeOnEof}, standard input ends), then closes it.
     *
     * @return true if it ended without an error
     */
    boolean relay(UnixSocket socket) {
        synchronized (this) {
            current = socket;
            writeFailed = false;
            if (inputEnded && closeOnEof) {
                closeQuietly(socket);
            }
            notifyAll();
        }
        startPump();
        boolean readOk = copyToStdout(socket);
        synchronized (this) {
            current = null;
            closeQuietly(socket);
            return readOk && !writeFailed;
        }
    }

    private boolean copyToStdout(UnixSocket socket) {
        byte[] buffer = new byte[CHUNK];
        while (true) {
            int n;
            try {
                n = socket.getInputStream().read(buffer);
            } catch (IOException e) {
                if (socket.isClosed()) {
                    return true;  // closed here, at the end of standard input or after a failed write
                }
                Tarvel.report(stderr, socket.address() + ": read: " + e.getMessage());
                return false;
            }
            if (n == -1) {
                return true;
            }
            try {
                stdout.write(buffer, 0, n);
                stdout.flush();
            } catch (IOException e) {
                Tarvel.report(stderr, "standard output: " + e.getMessage());
                return false;
            }
        }
    }

    private synchronized void startPump() {
        if (pump == null) {
            pump = new Thread(this::pumpStdin, "tarvel-stdin");
            pump.setDaemon(true);  // blocked in a read of standard input, it must not keep the process alive
            pump.start();
        }
    }

    private void pumpStdin() {
        byte[] buffer = new byte[CHUNK];
        while (true) {
            int n;
            try {
                n = stdin.read(buffer);
            } catch (IOException e) {
                Tarvel.report(stderr, "standard input: " + e.getMessage());
                n = -1;
            }
            if (n == -1) {
                synchronized (this) {
                    inputEnded = true;
                    if (closeOnEof && current != null) {
                        closeQuietly(current);
                    }
                }
                return;
            }
            UnixSocket target = awaitConnection();
            if (target == null) {
                return;
            }
            try {
                target.getOutputStream().write(buffer, 0, n);
            } catch (IOException e) {
                synchronized (this) {
                    if (!target.isClosed()) {
                        Tarvel.report(stderr, target.address() + ": write: " + e.getMessage());
                        writeFailed = true;
                        closeQuietly(target);  // ends the relay of this connection
                    }
                }
            }
        }
    }

    private synchronized UnixSocket awaitConnection() {
        while (current == null) {
            try {
                wait();
            } catch (InterruptedException e) {
                return null;
            }
        }
        return current;
    }

    private static void closeQuietly(UnixSocket socket) {
        try {
            socket.close();
        } catch (IOException ignored) {
            // the descriptor is released whatever close reports, and nothing is left to send
        }
    }
}
