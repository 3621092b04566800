package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.SSLSocketFactory;
import javax.net.ssl.TrustManagerFactory;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The JDK's TLS client layered over the socket that UnixSocketFactory makes,
 * as a client library that speaks TLS over a socket it is given does it,
 * against a real TLS server: {@code openssl s_server} on a Unix socket, with
 * a certificate made for the test and trusted by the client. Where the
 * outcome is the JDK's own choice, the same scenario over TCP loopback says
 * what to expect.
 */
class TlsOverAdapterTest {
    private static final int READ_TIMEOUT_MILLIS = 20_000;

    @TempDir
    static Path certificateDirectory;
    private static Path certificate;
    private static Path key;
    private static SSLSocketFactory tls;

    @TempDir
    Path dir;

    @BeforeAll
    static void makeCertificate() throws Exception {
        Path openssl = OpensslServer.assumeInstalled();
        certificate = certificateDirectory.resolve("c.pem");
        key = certificateDirectory.resolve("k.pem");
        ServerProcesses.run(List.of(openssl.toString(), "req", "-x509", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days", "1",
                "-keyout", key.toString(), "-out", certificate.toString()),
                certificateDirectory, certificateDirectory.resolve("req.log"));
        tls = trusting(certificate);
    }

    /** A client context whose only trusted certificate is the one in {@code pem}. */
    private static SSLSocketFactory trusting(Path pem) throws Exception {
        KeyStore trusted = KeyStore.getInstance("PKCS12");
        trusted.load(null, null);
        try (InputStream in = Files.newInputStream(pem)) {
            Certificate server = CertificateFactory.getInstance("X.509").generateCertificate(in);
            trusted.setCertificateEntry("server", server);
        }
        TrustManagerFactory trust = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        trust.init(trusted);
        SSLContext context = SSLContext.getInstance("TLS");
        context.init(null, trust.getTrustManagers(), null);
        return context.getSocketFactory();
    }

    /**
     * TLS over {@code plain}, as a client library layers it: host name
     * checked, only {@code protocol} offered, the plain socket closed with it.
     */
    private static SSLSocket layered(Socket plain, String protocol) throws IOException {
        SSLSocket socket = (SSLSocket) tls.createSocket(plain, "localhost", 443, true);
        SSLParameters parameters = socket.getSSLParameters();
        parameters.setEndpointIdentificationAlgorithm("HTTPS");
        parameters.setProtocols(new String[] {protocol});
        socket.setSSLParameters(parameters);
        socket.setSoTimeout(READ_TIMEOUT_MILLIS);  // a hang fails the test rather than stopping the suite
        return socket;
    }

    private static Socket overUnixSocket(OpensslServer server) throws IOException {
        return new UnixSocketFactory(UnixSocketAddress.path(server.socket)).createSocket("localhost", 443);
    }

    private static Socket overTcp(OpensslServer server) throws IOException {
        Socket socket = new Socket();
        socket.connect(new InetSocketAddress("127.0.0.1", server.port), READ_TIMEOUT_MILLIS);
        return socket;
    }

    /** Sends each line and checks that it comes back reversed, as {@code s_server -rev} answers. */
    private static void assertExchange(SSLSocket socket, BufferedReader in, String... lines) throws IOException {
        OutputStream out = socket.getOutputStream();
        for (String line : lines) {
            out.write((line + "\n").getBytes(StandardCharsets.UTF_8));
            out.flush();
            assertEquals(new StringBuilder(line).reverse().toString(), in.readLine(), "the answer to " + line);
        }
    }

    private static BufferedReader reader(SSLSocket socket) throws IOException {
        return new BufferedReader(new InputStreamReader(socket.getInputStream(), StandardCharsets.UTF_8));
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"TLSv1.2", "TLSv1.3"})
    void handshakeAndExchangeBothWays(String protocol) throws Exception {
        try (OpensslServer server = OpensslServer.onUnixSocket(dir, protocol, 1);
             SSLSocket socket = layered(overUnixSocket(server), protocol)) {
            socket.startHandshake();
            assertEquals(protocol, socket.getSession().getProtocol());
            assertEquals("CN=localhost", socket.getSession().getPeerPrincipal().getName());
            // s_server reverses a line of up to 16 KiB whole.
            assertExchange(socket, reader(socket), "hello", "a second line", "x".repeat(5_000) + "y".repeat(7_000));
        }
    }

    /**
     * The JDK's close of a TLS socket sends close_notify and then shuts down
     * the output of the socket beneath (TLS 1.3 closes one direction at a
     * time): the close succeeds, closes the socket beneath, and the server
     * reads a clean end of the connection and exits.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"TLSv1.2", "TLSv1.3"})
    void closeSendsCloseNotifyAndClosesTheSocketBeneath(String protocol) throws Exception {
        try (OpensslServer server = OpensslServer.onUnixSocket(dir, protocol, 1)) {
            Socket plain = overUnixSocket(server);
            SSLSocket socket = layered(plain, protocol);
            assertExchange(socket, reader(socket), "before the close");

            socket.close();

            assertTrue(socket.isClosed());
            assertTrue(plain.isClosed(), "the socket beneath is closed with it: " + plain);
            assertEquals(0, server.awaitExit(), server.log());
            assertTrue(server.log().contains("CONNECTION CLOSED"), "the server read close_notify:\n" + server.log());
            assertFalse(server.log().contains("unexpected eof"), server.log());
        }
    }

    /**
     * A server killed after the exchange ends the connection without
     * close_notify. The client's next read must end as it does over TCP,
     * whatever the JDK makes of it there (-1 or an exception); a read that
     * waited for its timeout would be a hang, not an outcome.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"TLSv1.2", "TLSv1.3"})
    void aServerThatEndsWithoutCloseNotifyReadsAsOverTcp(String protocol) throws Exception {
        String overTcp;
        try (OpensslServer server = OpensslServer.onTcpLoopback(dir.resolve("tcp"), protocol)) {
            overTcp = readAfterTheServerIsKilled(server, overTcp(server), protocol);
        }
        String overUnix;
        try (OpensslServer server = OpensslServer.onUnixSocket(dir.resolve("unix"), protocol, 1)) {
            overUnix = readAfterTheServerIsKilled(server, overUnixSocket(server), protocol);
        }
        assertNotEquals(SocketTimeoutException.class.getName(), kind(overTcp), "over TCP the read waited: " + overTcp);
        assertEquals(kind(overTcp), kind(overUnix), "over TCP: " + overTcp + "; over the Unix socket: " + overUnix);
    }

    /** What a read returns or throws once the server has been killed: "-1", or the exception's class and message. */
    private static String readAfterTheServerIsKilled(OpensslServer server, Socket plain, String protocol)
            throws Exception {
        try (SSLSocket socket = layered(plain, protocol)) {
            BufferedReader in = reader(socket);
            assertExchange(socket, in, "before the kill");
            server.kill();
            try {
                int read = socket.getInputStream().read();
                return read == -1 ? "-1" : "a byte " + read;
            } catch (IOException e) {
                return e.getClass().getName() + ": " + e.getMessage();
            }
        }
    }

    /** The outcome without the message: "-1" or the exception's class name. */
    private static String kind(String outcome) {
        int colon = outcome.indexOf(':');
        return colon < 0 ? outcome : outcome.substring(0, colon);
    }

    /**
     * {@code openssl s_server -rev} (each line answered reversed) in a fresh
     * directory, on a Unix socket or on TCP loopback at a port it chooses,
     * with the test's certificate; stopped by its pid.
     */
    private static final class OpensslServer implements AutoCloseable {
        private static final Pattern ACCEPT = Pattern.compile("ACCEPT (\\S+)");

        final Path socket;
        final int port;
        private final Process process;
        private final Path log;

        private OpensslServer(Path socket, int port, Process process, Path log) {
            this.socket = socket;
            this.port = port;
            this.process = process;
            this.log = log;
        }

        /** Skips the calling test, saying why, where openssl is missing. */
        static Path assumeInstalled() {
            return ServerProcesses.assumeInstalled("openssl", "/usr/bin", "openssl");
        }

        /** A server on a Unix socket that exits after {@code connections} connections. */
        static OpensslServer onUnixSocket(Path directory, String protocol, int connections) throws Exception {
            Files.createDirectories(directory);
            // Relative to the server's directory: OpenSSL 3.0's s_server exits, unable to print the address,
            // when the path is longer than about 30 bytes.
            return start(directory, protocol, List.of("-unix", "tls.sock", "-naccept", Integer.toString(connections)),
                    directory.resolve("tls.sock"));
        }

        /** A server on 127.0.0.1 at a port of its choosing, for comparison. */
        static OpensslServer onTcpLoopback(Path directory, String protocol) throws Exception {
            Files.createDirectories(directory);
            return start(directory, protocol, List.of("-accept", "127.0.0.1:0", "-naccept", "1"), null);
        }

        private static OpensslServer start(Path directory, String protocol, List<String> where, Path socket)
                throws Exception {
            List<String> command = new ArrayList<>(List.of(assumeInstalled().toString(), "s_server",
                    "-cert", certificate.toString(), "-key", key.toString(), "-rev",
                    protocol.equals("TLSv1.3") ? "-tls1_3" : "-tls1_2"));
            command.addAll(where);
            Path log = directory.resolve("s_server.log");
            // Standard input at its end from the start: s_server -rev never reads it.
            Process process = ServerProcesses.builder(command, directory, log)
                    .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
            try {
                ServerProcesses.awaitReady(process, () -> listening(log).isPresent(), log, "openssl s_server");
            } catch (Exception e) {
                ServerProcesses.stop(process.pid(), "KILL", process);
                throw e;
            }
            String address = listening(log).get();
            int port = socket == null ? Integer.parseInt(address.substring(address.lastIndexOf(':') + 1)) : -1;
            return new OpensslServer(socket, port, process, log);
        }

        /** The address in s_server's "ACCEPT host:port" (or "ACCEPT host:path") line, once it is listening. */
        private static Optional<String> listening(Path log) {
            Matcher accept = ACCEPT.matcher(ServerProcesses.tail(log));
            return accept.find() ? Optional.of(accept.group(1)) : Optional.empty();
        }

        int awaitExit() throws InterruptedException {
            if (!process.waitFor(60, TimeUnit.SECONDS)) {
                throw new AssertionError("s_server did not exit:\n" + ServerProcesses.tail(log));
            }
            return process.exitValue();
        }

        /** Ends the server at once: the kernel closes its connection, with no close_notify sent. */
        void kill() throws IOException, InterruptedException {
            ServerProcesses.stop(process.pid(), "KILL", process);
        }

        String log() throws IOException {
            return Files.readString(log, StandardCharsets.ISO_8859_1);
        }

        @Override
        public void close() throws IOException, InterruptedException {
            kill();
        }
    }
}
