package orvant.unix;

import static java.time.Duration.ofSeconds;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.InterruptedIOException;
import java.net.InetAddress;
import java.net.Socket;
import java.security.DigestInputStream;
import java.security.MessageDigest;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import javax.net.SocketFactory;

import okhttp3.Call;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.Response;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * OkHttp with {@code socketFactory(new UnixSocketFactory(path))} against a
 * real nginx on a Unix socket: big bodies, kept-alive connections and the
 * health check of an idle one, a server that goes mid-response; and, against
 * a server of this test that never answers, OkHttp's timeout and cancel.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class OkHttpTest {
    private static final int BIG = 32 << 20;
    private static final byte[] BIG_FILE = TestSupport.pattern(BIG, 32);
    private static final byte[] SMALL_FILE = TestSupport.ascii("hello over a Unix socket\n");
    private static NginxServer nginx;

    /** One nginx for the tests that only read from it, started by the first. */
    private static NginxServer nginx() throws Exception {
        if (nginx == null) {
            nginx = NginxServer.serving(Map.of("big.bin", BIG_FILE, "small.txt", SMALL_FILE));
        }
        return nginx;
    }

    @AfterAll
    static void stopNginx() throws Exception {
        if (nginx != null) {
            nginx.close();
        }
    }

    /** The factory OkHttp is given, counting the sockets it asks for: one per connection it opens. */
    private static final class CountingFactory extends SocketFactory {
        private final UnixSocketFactory unix;
        final AtomicInteger sockets = new AtomicInteger();

        CountingFactory(UnixSocketFactory unix) {
            this.unix = unix;
        }

        @Override
        public Socket createSocket() throws IOException {
            sockets.incrementAndGet();
            return unix.createSocket();
        }

        @Override
        public Socket createSocket(String host, int port) throws IOException {
            sockets.incrementAndGet();
            return unix.createSocket(host, port);
        }

        @Override
        public Socket createSocket(String host, int port, InetAddress localHost, int localPort) throws IOException {
            sockets.incrementAndGet();
            return unix.createSocket(host, port, localHost, localPort);
        }

        @Override
        public Socket createSocket(InetAddress host, int port) throws IOException {
            sockets.incrementAndGet();
            return unix.createSocket(host, port);
        }

        @Override
        public Socket createSocket(InetAddress address, int port, InetAddress localAddress, int localPort) throws IOException {
            sockets.incrementAndGet();
            return unix.createSocket(address, port, localAddress, localPort);
        }
    }

    private static Request get(String file) {
        return new Request.Builder().url("http://localhost/" + file).build();
    }

    private static byte[] sha256(byte[] data) throws Exception {
        return MessageDigest.getInstance("SHA-256").digest(data);
    }

    /** Reads to the end, keeping only the hash. */
    private static byte[] sha256(InputStream in) throws Exception {
        MessageDigest digest = MessageDigest.getInstance("SHA-256");
        try (DigestInputStream through = new DigestInputStream(in, digest)) {
            through.transferTo(java.io.OutputStream.nullOutputStream());
        }
        return digest.digest();
    }

    @Test
    void aThirtyTwoMebibyteFileArrivesWhole() throws Exception {
        OkHttpClient client = new OkHttpClient.Builder().socketFactory(new UnixSocketFactory(nginx().socket.toString())).build();
        try (Response response = client.newCall(get("big.bin")).execute()) {
            assertEquals(200, response.code());
            assertEquals(BIG, response.body().contentLength());
            assertArrayEquals(sha256(BIG_FILE), sha256(response.body().byteStream()));
        }
    }

    @Test
    void twoHundredRequestsGoOverOneKeptAliveConnection() throws Exception {
        CountingFactory factory = new CountingFactory(new UnixSocketFactory(nginx().socket.toString()));
        OkHttpClient client = new OkHttpClient.Builder().socketFactory(factory).build();
        for (int i = 0; i < 200; i++) {
            try (Response response = client.newCall(get("small.txt")).execute()) {
                assertEquals(200, response.code());
                assertArrayEquals(SMALL_FILE, response.body().bytes());
            }
        }
        assertEquals(1, factory.sockets.get(), "connections opened");
        assertEquals(1, client.connectionPool().connectionCount());
    }

    /**
     * Before it reuses a connection idle for 10 s or more for anything but a
     * GET, OkHttp reads with a 1 ms timeout: a timeout means "still open", -1
     * or an error "dead", and a dead connection is replaced by a new one.
     */
    @Test
    void aNonGetRequestOnAConnectionIdleForTenSecondsPassesTheHealthCheck() throws Exception {
        CountingFactory factory = new CountingFactory(new UnixSocketFactory(nginx().socket.toString()));
        OkHttpClient client = new OkHttpClient.Builder().socketFactory(factory).build();
        try (Response response = client.newCall(get("small.txt")).execute()) {
            assertArrayEquals(SMALL_FILE, response.body().bytes());
        }
        Thread.sleep(11_000);
        try (Response response = client.newCall(get("small.txt").newBuilder().head().build()).execute()) {
            assertEquals(200, response.code());
            assertEquals(SMALL_FILE.length, Long.parseLong(response.header("Content-Length")));
        }
        assertEquals(1, factory.sockets.get(), "the idle connection was reused, not replaced");
    }

    @Test
    void aServerStoppedMidResponseIsAnError() throws Exception {
        try (NginxServer ownServer = NginxServer.serving(Map.of("big.bin", BIG_FILE))) {
            OkHttpClient client = new OkHttpClient.Builder().socketFactory(new UnixSocketFactory(ownServer.socket.toString())).build();
            try (Response response = client.newCall(get("big.bin")).execute()) {
                InputStream body = response.body().byteStream();
                assertEquals(1 << 20, body.readNBytes(1 << 20).length);
                ownServer.stop();
                IOException e = assertThrows(IOException.class, () -> body.transferTo(java.io.OutputStream.nullOutputStream()));
                assertTrue(e.getMessage() != null, e.toString());
            }
        }
    }

    /** OkHttp's read timeout: the socket's own timeout and its watchdog, which closes the socket. */
    @Test
    void aReadTimeoutEndsTheCallWithATimeout() throws Exception {
        try (SilentServer server = new SilentServer()) {
            OkHttpClient client = new OkHttpClient.Builder().socketFactory(new UnixSocketFactory(server.address))
                    .readTimeout(500, TimeUnit.MILLISECONDS).build();
            Call call = client.newCall(get("never"));
            assertTimeoutPreemptively(ofSeconds(30), () -> assertThrows(InterruptedIOException.class, call::execute));
        }
    }

    /** OkHttp's cancel closes the socket from another thread, which must end the read blocked on it. */
    @Test
    void cancelFromAnotherThreadEndsABlockedCall() throws Exception {
        try (SilentServer server = new SilentServer()) {
            OkHttpClient client = new OkHttpClient.Builder().socketFactory(new UnixSocketFactory(server.address))
                    .readTimeout(0, TimeUnit.MILLISECONDS).callTimeout(0, TimeUnit.MILLISECONDS).build();
            Call call = client.newCall(get("never"));
            CompletableFuture<Response> running = TestSupport.inBackground(call::execute);
            server.accepted.get(30, TimeUnit.SECONDS);
            Thread.sleep(200);  // let the call block in its read; a cancel that comes first must give the same answer
            call.cancel();
            java.util.concurrent.ExecutionException e = assertThrows(java.util.concurrent.ExecutionException.class,
                    () -> running.get(30, TimeUnit.SECONDS));
            assertTrue(e.getCause() instanceof IOException, e.getCause().toString());
        }
    }

    /**
     * A missing socket file: OkHttp words the failure as a connect to the
     * URL's host and keeps tarvel's ConnectException, which names the socket
     * file, as the cause (what the README's section on errors says).
     */
    @Test
    void aMissingSocketFileIsNamedInTheCause(@org.junit.jupiter.api.io.TempDir java.nio.file.Path empty) {
        java.nio.file.Path missing = empty.resolve("app.sock");
        OkHttpClient client = new OkHttpClient.Builder().socketFactory(new UnixSocketFactory(missing.toString()))
                .retryOnConnectionFailure(false).build();
        java.net.ConnectException e = assertThrows(java.net.ConnectException.class, () -> client.newCall(get("x")).execute());
        Throwable cause = e;
        while (cause != null && !(cause.getCause() instanceof UnixIOException)) {
            cause = cause.getCause();
        }
        assertTrue(cause != null, () -> "no UnixIOException in the causes of " + e);
        assertEquals("connect to " + missing + ": No such file or directory", cause.getMessage());
        System.out.println("OkHttp's message: " + e.getMessage() + "; its cause: " + e.getCause());
    }
}
