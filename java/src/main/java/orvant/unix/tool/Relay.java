package orvant.unix.tool;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.SocketTimeoutException;
import java.util.concurrent.TimeUnit;

import orvant.unix.Errno;
import orvant.unix.UnixIOException;
import orvant.unix.UnixSocket;

/**
 * Copies standard input to the current connection, and each connection to
 * standard output. One thread reads standard input for the whole run, so
 * with several connections one after another no input is read twice or by
 * two readers. A chunk of input is held until a connection takes it: one
 * read while no connection is there, or whose write failed because its
 * connection had gone, goes to the next connection.
 *
 * <p>When one direction ends, the relay does what socat does: it passes the
 * end on and keeps the other direction going for the grace period. At the
 * end of standard input it shuts down the connection's output (the peer
 * then reads end of stream) and reads on until the peer has been quiet for
 * the grace period. When the peer's stream ends
 * first, it goes on sending standard input until that ends or has been quiet
 * for the grace period. Then it closes the connection; with a grace of 0 it
 * closes it at once.
 */
final class Relay {
    private static final int CHUNK = 64 * 1024;

    private final InputStream stdin;
    private final OutputStream stdout;
    private final PrintStream stderr;
    private final int graceMillis;
    /** Whether more connections may follow: then a connection that has gone is no error. */
    private final boolean keep;

    /** The connection that standard input goes to; null between connections. Guarded by this. */
    private UnixSocket current;
    /** When standard input ended, by System.nanoTime; meaningful once inputEnded. Guarded by this. */
    private long inputEndedAt;
    /** Guarded by this. */
    private boolean inputEnded;
    /** Whether writing to the current connection failed. Guarded by this. */
    private boolean writeFailed;
    /** Whether the current connection's peer has ended its stream. Guarded by this. */
    private boolean peerEnded;
    /** When standard input last gave bytes or the last of them was sent, by System.nanoTime. Guarded by this. */
    private long lastInputAt;
    private Thread pump;

    Relay(InputStream stdin, OutputStream stdout, PrintStream stderr, int graceMillis, boolean keep) {
        this.stdin = stdin;
        this.stdout = stdout;
        this.stderr = stderr;
        this.graceMillis = graceMillis;
        this.keep = keep;
    }

    /**
     * Relays one connection until the peer closes it or, after the end of
     * standard input, is quiet for the grace period; then closes it.
     *
     * @return true if it ended without an error
     */
    boolean relay(UnixSocket socket) {
        synchronized (this) {
            current = socket;
            writeFailed = false;
            peerEnded = false;
            if (inputEnded) {
                endOutput(socket);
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
        long lastHeard = System.nanoTime();
        while (true) {
            int n;
            try {
                int timeout = readTimeoutMillis(lastHeard);
                if (timeout < 0) {
                    return true;  // the grace period has passed
                }
                socket.setSoTimeout(timeout);
                n = socket.getInputStream().read(buffer);
            } catch (SocketTimeoutException e) {
                continue;  // the loop's top tells whether the grace period has passed
            } catch (IOException e) {
                if (socket.isClosed()) {
                    return true;  // closed here: at the end of standard input, or after a failed write
                }
                Tarvel.report(stderr, socket.address() + ": read: " + e.getMessage());
                return false;
            }
            if (n == -1) {
                awaitEndOfInput(socket);
                return true;
            }
            lastHeard = System.nanoTime();
            try {
                stdout.write(buffer, 0, n);
                stdout.flush();
            } catch (IOException e) {
                Tarvel.report(stderr, "standard output: " + e.getMessage());
                return false;
            }
        }
    }

    /**
     * How long the next read may wait: for ever (0) without a grace period;
     * else, while standard input lasts, one grace period, so that a read
     * begun before its end returns in time to see it; after its end, what is
     * left of the grace period since the later of that end and the last
     * bytes heard, or -1 if nothing is.
     */
    private synchronized int readTimeoutMillis(long lastHeard) {
        if (graceMillis == 0 || !inputEnded) {
            return graceMillis;
        }
        long quietSince = Math.max(lastHeard, inputEndedAt);
        long left = graceMillis - TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - quietSince);
        return left > 0 ? (int) left : -1;
    }

    /**
     * The peer's stream has ended: waits while standard input goes on to the
     * peer, until it ends, or has been quiet for the grace period since the
     * later of now and its last bytes, or the connection has gone.
     */
    private synchronized void awaitEndOfInput(UnixSocket socket) {
        peerEnded = true;
        long peerEndedAt = System.nanoTime();
        while (!inputEnded && !socket.isClosed()) {
            long quietSince = Math.max(peerEndedAt, lastInputAt);
            long left = graceMillis - TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - quietSince);
            if (left <= 0) {
                return;
            }
            try {
                wait(left);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
    }

    /** At the end of standard input: a half-close, or with a grace of 0 the close. */
    private void endOutput(UnixSocket socket) {
        if (graceMillis == 0) {
            closeQuietly(socket);
            return;
        }
        try {
            socket.shutdownOutput();
        } catch (IOException closed) {
            // closed already: the relay of this connection is ending anyway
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
                    inputEndedAt = System.nanoTime();
                    if (current != null) {
                        endOutput(current);
                    }
                    notifyAll();
                }
                return;
            }
            synchronized (this) {
                lastInputAt = System.nanoTime();
            }
            if (!deliver(buffer, n)) {
                return;
            }
        }
    }

    /**
     * Writes the chunk to the current connection or, if that fails because
     * the connection has gone, to the next one. (A chunk that a connection
     * took in part before it went is sent whole to the next: the library
     * does not say how much of a failed write went out.)
     *
     * @return false if interrupted while waiting for a connection
     */
    private boolean deliver(byte[] buffer, int n) {
        UnixSocket failed = null;
        while (true) {
            UnixSocket target = awaitConnection(failed);
            if (target == null) {
                return false;
            }
            try {
                target.getOutputStream().write(buffer, 0, n);
                synchronized (this) {
                    lastInputAt = System.nanoTime();
                }
                return true;
            } catch (IOException e) {
                synchronized (this) {
                    // Closed here, or by a peer that left after it ended its stream, or with more
                    // connections to come: no error.
                    boolean peerLeft = e instanceof UnixIOException u
                            && (u.errno() == Errno.EPIPE || u.errno() == Errno.ECONNRESET);
                    boolean expected = target.isClosed() || peerLeft && (keep || peerEnded && target == current);
                    if (!expected) {
                        Tarvel.report(stderr, target.address() + ": write: " + e.getMessage());
                        writeFailed = true;
                    }
                    closeQuietly(target);  // ends the relay of this connection
                    notifyAll();
                }
                failed = target;
            }
        }
    }

    /** Waits for a connection other than {@code failed}; null if interrupted. */
    private synchronized UnixSocket awaitConnection(UnixSocket failed) {
        while (current == null || current == failed) {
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
