package orvant.unix;

import static java.time.Duration.ofSeconds;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import org.apache.hc.client5.http.ConnectTimeoutException;
import org.apache.hc.client5.http.DnsResolver;
import org.apache.hc.client5.http.SchemePortResolver;
import org.apache.hc.client5.http.classic.methods.HttpGet;
import org.apache.hc.client5.http.classic.methods.HttpPut;
import org.apache.hc.client5.http.config.ConnectionConfig;
import org.apache.hc.client5.http.impl.classic.CloseableHttpClient;
import org.apache.hc.client5.http.impl.classic.HttpClients;
import org.apache.hc.client5.http.impl.io.DefaultHttpClientConnectionOperator;
import org.apache.hc.client5.http.impl.io.PoolingHttpClientConnectionManager;
import org.apache.hc.client5.http.impl.io.PoolingHttpClientConnectionManagerBuilder;
import org.apache.hc.client5.http.io.DetachedSocketFactory;
import org.apache.hc.client5.http.io.HttpClientConnectionOperator;
import org.apache.hc.client5.http.ssl.TlsSocketStrategy;
import org.apache.hc.core5.http.ClassicHttpRequest;
import org.apache.hc.core5.http.ContentType;
import org.apache.hc.core5.http.Header;
import org.apache.hc.core5.http.HttpResponse;
import org.apache.hc.core5.http.config.RegistryBuilder;
import org.apache.hc.core5.http.io.entity.ByteArrayEntity;
import org.apache.hc.core5.http.io.entity.EntityUtils;
import org.apache.hc.core5.util.TimeValue;
import org.apache.hc.core5.util.Timeout;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Apache HttpClient 5, its connections made by UnixSocketFactory through a
 * {@code DetachedSocketFactory}, against a real nginx on a Unix socket:
 * files, an upload that comes back, a kept-alive connection (reused as nginx
 * sees it, and after the idle connection's stale check), and the connect
 * and socket timeouts of the client's configuration.
 */
@org.junit.jupiter.api.Timeout(value = 120, unit = TimeUnit.SECONDS)
class HttpClient5Test {
    private static final byte[] SMALL_FILE = TestSupport.ascii("hello over a Unix socket\n");
    private static final byte[] BIG_FILE = TestSupport.pattern(8 << 20, 5);
    /**
     * nginx says which connection of its own served a request, how many it
     * has served, and the address it was accepted on; PUT stores a file under
     * /uploads/ (nginx's WebDAV module).
     */
    private static final List<String> SERVER_DIRECTIVES = List.of(
            "add_header X-Connection $connection always;",
            "add_header X-Connection-Requests $connection_requests always;",
            "add_header X-Server-Addr $server_addr always;",
            "location /uploads/ { dav_methods PUT; create_full_put_path on; client_max_body_size 64m; }");
    private static final ConnectionConfig DEFAULT_CONFIG = ConnectionConfig.custom()
            .setConnectTimeout(Timeout.ofSeconds(5)).setSocketTimeout(Timeout.ofSeconds(30)).build();
    private static NginxServer nginx;

    private static NginxServer nginx() throws Exception {
        if (nginx == null) {
            nginx = NginxServer.serving(Map.of("small.txt", SMALL_FILE, "big.bin", BIG_FILE), SERVER_DIRECTIVES);
        }
        return nginx;
    }

    @AfterAll
    static void stopNginx() throws Exception {
        if (nginx != null) {
            nginx.close();
        }
    }

    /**
     * The README's recipe: the connection operator gets its plain sockets from
     * {@code sockets} (the registry of socket factories is not asked for
     * {@code http}); no TLS strategy, so {@code https} is refused.
     */
    private static PoolingHttpClientConnectionManager unixConnections(DetachedSocketFactory sockets, ConnectionConfig config) {
        return new PoolingHttpClientConnectionManagerBuilder() {
            @Override
            protected HttpClientConnectionOperator createConnectionOperator(
                    SchemePortResolver ports, DnsResolver dns, TlsSocketStrategy tls) {
                return new DefaultHttpClientConnectionOperator(sockets, ports, dns,
                        RegistryBuilder.<TlsSocketStrategy>create().build());
            }
        }.setDefaultConnectionConfig(config).build();
    }

    /** A client whose every new connection is counted in {@code sockets}. */
    private static CloseableHttpClient client(UnixSocketFactory unix, AtomicInteger sockets, ConnectionConfig config) {
        DetachedSocketFactory counting = proxy -> {
            sockets.incrementAndGet();
            return unix.createSocket();
        };
        return HttpClients.custom().setConnectionManager(unixConnections(counting, config)).build();
    }

    private static CloseableHttpClient client(UnixSocketFactory unix, ConnectionConfig config) {
        return client(unix, new AtomicInteger(), config);
    }

    /** What came back: the status, the body, and nginx's word on the connection. */
    private record Reply(int code, byte[] body, String connection, int connectionRequests, String serverAddress) {
    }

    private static Reply execute(CloseableHttpClient client, ClassicHttpRequest request) throws IOException {
        return client.execute(request, response -> new Reply(response.getCode(),
                response.getEntity() == null ? new byte[0] : EntityUtils.toByteArray(response.getEntity()),
                header(response, "X-Connection"),
                Integer.parseInt(header(response, "X-Connection-Requests")),
                header(response, "X-Server-Addr")));
    }

    private static String header(HttpResponse response, String name) {
        Header header = response.getFirstHeader(name);
        return header == null ? "-1" : header.getValue();
    }

    private static byte[] sha256(byte[] data) throws Exception {
        return MessageDigest.getInstance("SHA-256").digest(data);
    }

    /**
     * Files of both sizes, ten times over: one socket from the factory, one
     * connection at nginx (its serial number the same, its request count
     * rising), accepted on the Unix socket.
     */
    @Test
    void tenRequestsGoOverOneKeptAliveConnectionToTheSocket() throws Exception {
        AtomicInteger sockets = new AtomicInteger();
        try (CloseableHttpClient client = client(new UnixSocketFactory(nginx().socket.toString()), sockets, DEFAULT_CONFIG)) {
            List<Reply> replies = new ArrayList<>();
            for (int i = 0; i < 10; i++) {
                String file = i % 2 == 0 ? "small.txt" : "big.bin";
                Reply reply = execute(client, new HttpGet("http://localhost/" + file));
                assertEquals(200, reply.code(), file);
                assertArrayEquals(sha256(i % 2 == 0 ? SMALL_FILE : BIG_FILE), sha256(reply.body()), file);
                replies.add(reply);
            }
            assertEquals(1, sockets.get(), "sockets made");
            for (int i = 0; i < replies.size(); i++) {
                assertEquals(replies.get(0).connection(), replies.get(i).connection(), "nginx's connection of request " + i);
                assertEquals(i + 1, replies.get(i).connectionRequests(), "requests on that connection");
                assertEquals("unix:" + nginx().socket, replies.get(i).serverAddress());
            }
        }
    }

    /** Sixteen mebibytes up by PUT, then down again, over one connection. */
    @Test
    void aLargeUploadIsStoredWholeAndComesBack() throws Exception {
        byte[] upload = TestSupport.pattern(16 << 20, 77);
        AtomicInteger sockets = new AtomicInteger();
        try (CloseableHttpClient client = client(new UnixSocketFactory(nginx().socket.toString()), sockets, DEFAULT_CONFIG)) {
            HttpPut put = new HttpPut("http://localhost/uploads/large.bin");
            put.setEntity(new ByteArrayEntity(upload, ContentType.APPLICATION_OCTET_STREAM));
            assertEquals(201, execute(client, put).code(), "created");
            Path stored = nginx().directory.resolve("www/uploads/large.bin");
            assertArrayEquals(sha256(upload), sha256(Files.readAllBytes(stored)), "what nginx stored");
            Reply back = execute(client, new HttpGet("http://localhost/uploads/large.bin"));
            assertEquals(200, back.code());
            assertArrayEquals(sha256(upload), sha256(back.body()), "what came back");
            assertEquals(2, back.connectionRequests());
            assertEquals(1, sockets.get(), "sockets made");
        }
    }

    /**
     * A connection idle for longer than validateAfterInactivity is checked
     * before its reuse: a read with a 1 ms timeout, whose timeout means "still
     * open". A check that misread the socket would replace the connection.
     */
    @Test
    void anIdleConnectionPassesTheStaleCheckAndIsReused() throws Exception {
        ConnectionConfig checkSoon = ConnectionConfig.copy(DEFAULT_CONFIG)
                .setValidateAfterInactivity(TimeValue.ofMilliseconds(100)).build();
        AtomicInteger sockets = new AtomicInteger();
        try (CloseableHttpClient client = client(new UnixSocketFactory(nginx().socket.toString()), sockets, checkSoon)) {
            Reply first = execute(client, new HttpGet("http://localhost/small.txt"));
            Thread.sleep(500);
            Reply second = execute(client, new HttpGet("http://localhost/small.txt"));
            assertArrayEquals(SMALL_FILE, second.body());
            assertEquals(first.connection(), second.connection());
            assertEquals(1, sockets.get(), "sockets made");
        }
    }

    /** The socket timeout of the connection's configuration ends a wait for an answer that never comes. */
    @Test
    void theSocketTimeoutEndsAWaitForAnAnswer() throws Exception {
        ConnectionConfig quick = ConnectionConfig.copy(DEFAULT_CONFIG).setSocketTimeout(Timeout.ofMilliseconds(300)).build();
        try (SilentServer server = new SilentServer();
                CloseableHttpClient client = client(new UnixSocketFactory(server.address), quick)) {
            assertTimeoutPreemptively(ofSeconds(20), () -> assertThrows(SocketTimeoutException.class,
                    () -> execute(client, new HttpGet("http://localhost/never"))));
        }
    }

    /** A server whose listen queue is full makes a connect wait: the connect timeout ends it. */
    @Test
    void theConnectTimeoutEndsAConnectToAFullListenQueue() throws Exception {
        UnixSocketAddress address = TestSupport.uniqueAbstractName();
        UnixSocketFactory unix = new UnixSocketFactory(address);
        List<Socket> queued = new ArrayList<>();
        try (UnixServerSocket full = UnixServerSocket.bind(address)) {
            fillListenQueue(unix, queued);
            ConnectionConfig quick = ConnectionConfig.copy(DEFAULT_CONFIG).setConnectTimeout(Timeout.ofMilliseconds(300)).build();
            try (CloseableHttpClient client = client(unix, quick)) {
                ConnectTimeoutException e = assertTimeoutPreemptively(ofSeconds(20), () -> assertThrows(ConnectTimeoutException.class,
                        () -> execute(client, new HttpGet("http://localhost/"))));
                assertTrue(e.getMessage().contains("timed out"), e.getMessage());
            }
        } finally {
            for (Socket socket : queued) {
                socket.close();
            }
        }
    }

    /** Connects (with a short timeout each) until one times out: the queue is then full. */
    private static void fillListenQueue(UnixSocketFactory unix, List<Socket> queued) throws IOException {
        while (true) {
            Socket socket = unix.createSocket();
            try {
                socket.connect(new InetSocketAddress("localhost", 80), 200);
            } catch (SocketTimeoutException e) {
                return;
            }
            queued.add(socket);
            assertTrue(queued.size() <= 64, "the listen queue never filled");
        }
    }

    @Test
    void noServerAtThePathIsAConnectError(@TempDir Path empty) throws Exception {
        Path missing = empty.resolve("nginx.sock");
        try (CloseableHttpClient client = client(new UnixSocketFactory(missing.toString()), DEFAULT_CONFIG)) {
            // HttpClient makes an exception of its own, which keeps the message but not the cause.
            ConnectException e = assertThrows(ConnectException.class, () -> execute(client, new HttpGet("http://localhost/")));
            assertTrue(e.getMessage().endsWith("connect to " + missing + ": No such file or directory"), e.getMessage());
        }
    }
}
