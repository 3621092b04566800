package orvant.unix.reliability;

import static orvant.unix.TestSupport.EADDRINUSE;
import static orvant.unix.TestSupport.ECONNREFUSED;
import static orvant.unix.TestSupport.ECONNRESET;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.EPIPE;

import java.io.EOFException;
import java.io.IOException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import orvant.unix.BindOption;
import orvant.unix.UnixIOException;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/**
 * Every operation of the API once per cycle, in its success and its failure
 * paths, against one server and a few long-lived connections. A cycle that
 * does not end as it should throws.
 */
final class Operations implements AutoCloseable {
    interface Cycle {
        void run() throws Exception;
    }

    private final Path directory;
    private final UnixServerSocket server;
    private final UnixSocket client;
    private final UnixSocket peer;
    private final UnixSocket deadClient;
    private final UnixSocket closed;
    private final Map<String, Cycle> cycles = new LinkedHashMap<>();
    private final byte[] kilobyte = new byte[1024];
    private final byte[] large = new byte[100_000];
    private int pathCounter;

    Operations(Path directory) throws IOException {
        this.directory = directory;
        server = UnixServerSocket.bind(UnixSocketAddress.abstractName("tarvel-cycles-" + ProcessHandle.current().pid()));
        client = UnixSocket.connect(server.address());
        peer = server.accept();
        peer.setPassCredentials(true);
        deadClient = UnixSocket.connect(server.address());
        server.accept().close();
        closed = UnixSocket.connect(server.address());
        server.accept().close();
        closed.close();
        UnixSocketAddress unbound = UnixSocketAddress.abstractName("tarvel-cycles-unbound-" + ProcessHandle.current().pid());
        UnixSocketAddress missing = UnixSocketAddress.path(directory.resolve("no-such-socket"));

        cycles.put("bind-close-abstract", () ->
                UnixServerSocket.bind(UnixSocketAddress.abstractName("tarvel-cycle-" + ProcessHandle.current().pid())).close());
        cycles.put("bind-close-path", () ->
                UnixServerSocket.bind(UnixSocketAddress.path(directory.resolve("s" + (pathCounter++ % 4))), BindOption.DELETE_ON_CLOSE).close());
        cycles.put("connect-accept-close", () -> {
            UnixSocket c = UnixSocket.connect(server.address());
            server.accept().close();
            c.close();
        });
        cycles.put("write-read", () -> {
            client.getOutputStream().write(kilobyte);
            readFully(peer, kilobyte.length, kilobyte);
        });
        cycles.put("write-read-through-scratch", () -> {
            client.getOutputStream().write(large, 5000, 10);
            readFully(peer, 10, large);
        });
        cycles.put("gathered-write-read", () -> {
            client.getOutputStream().write(new byte[][] {kilobyte, new byte[0], new byte[10]});
            readFully(peer, kilobyte.length + 10, kilobyte);
        });
        cycles.put("read-with-timeout", () -> {
            peer.setSoTimeout(10_000);
            client.getOutputStream().write(7);
            if (peer.getInputStream().read() != 7) {
                throw new AssertionError("wrong byte");
            }
            peer.setSoTimeout(0);
        });
        cycles.put("credentials", () -> {
            client.sendCredentials((byte) 3);
            if (peer.receiveCredentials().credentials().isEmpty()) {
                throw new AssertionError("no credentials");
            }
        });
        cycles.put("peer-credentials", () -> client.requireSameUser());
        cycles.put("connect-refused", () -> expectErrno(() -> UnixSocket.connect(unbound), ECONNREFUSED));
        cycles.put("connect-missing-path", () -> expectErrno(() -> UnixSocket.connect(missing), ENOENT));
        cycles.put("bind-in-use", () -> expectErrno(() -> UnixServerSocket.bind(server.address()), EADDRINUSE));
        cycles.put("write-to-gone-peer", () -> expectErrno(() -> deadClient.getOutputStream().write(kilobyte), EPIPE, ECONNRESET));
        cycles.put("gathered-write-to-gone-peer", () ->
                expectErrno(() -> deadClient.getOutputStream().write(new byte[][] {kilobyte, kilobyte}), EPIPE, ECONNRESET));
        cycles.put("read-at-end", () -> {
            if (deadClient.getInputStream().read(kilobyte) != -1) {
                throw new AssertionError("read past the end");
            }
        });
        cycles.put("receive-credentials-at-end", () -> {
            try {
                deadClient.receiveCredentials();
                throw new AssertionError("credentials past the end");
            } catch (EOFException expected) {
                // end of stream
            }
        });
        cycles.put("calls-on-closed", () -> {
            try {
                closed.getOutputStream().write(kilobyte);
                throw new AssertionError("a write on a closed socket went through");
            } catch (SocketException expected) {
                // Socket closed
            }
        });
        cycles.put("read-timeout-passes", () -> {
            peer.setSoTimeout(1);
            try {
                peer.getInputStream().read();
                throw new AssertionError("a read with nothing to read returned");
            } catch (SocketTimeoutException expected) {
                // the timeout passed
            } finally {
                peer.setSoTimeout(0);
            }
        });
    }

    /** Runs every cycle {@code count} times (a timeout that must pass, a twentieth as often); returns the cycles run. */
    long runAll(int count) throws Exception {
        long run = 0;
        for (Map.Entry<String, Cycle> cycle : cycles.entrySet()) {
            int times = cycle.getKey().equals("read-timeout-passes") ? Math.max(1, count / 20) : count;
            for (int i = 0; i < times; i++) {
                cycle.getValue().run();
            }
            run += times;
        }
        return run;
    }

    String names() {
        return String.valueOf(cycles.size());
    }

    private static void readFully(UnixSocket socket, int length, byte[] into) throws IOException {
        for (int done = 0; done < length; ) {
            int n = socket.getInputStream().read(into, 0, Math.min(into.length, length - done));
            if (n == -1) {
                throw new EOFException();
            }
            done += n;
        }
    }

    private static void expectErrno(Cycle call, int... errnos) throws Exception {
        try {
            call.run();
        } catch (UnixIOException e) {
            for (int errno : errnos) {
                if (e.errno() == errno) {
                    return;
                }
            }
            throw e;
        }
        throw new AssertionError("no failure where errno " + errnos[0] + " was due");
    }

    @Override
    public void close() throws IOException {
        List<AutoCloseable> all = new ArrayList<>(List.of(client, peer, deadClient, server));
        for (AutoCloseable c : all) {
            try {
                c.close();
            } catch (Exception ignored) {
                // closing what is left
            }
        }
    }
}
