package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.math.BigInteger;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import orvant.unix.CredentialsPassingTest.Connection;
import orvant.unix.CredentialsPassingTest.Identity;
import orvant.unix.TestSupport.Raw;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.api.Timeout;

/**
 * Credentials and bytes against a peer that no one here wrote: Python's own
 * socket module, in a child process (see python/credentials_peer.py).
 */
@Timeout(value = 60, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class CredentialsPythonPeerTest {
    private static final int WAIT_SECONDS = 20;
    /** Ids at the top of the unsigned range, which a signed reading would show as -2 and -3. */
    private static final long HIGH_UID = 0xFFFF_FFFEL;
    private static final long HIGH_GID = 0xFFFF_FFFDL;

    private static Path python;
    private static Path script;

    @BeforeAll
    static void findPython() {
        python = onPath("python3");
        assumeTrue(python != null, "python3 is not on the PATH: the tests against Python's socket module are skipped");
        String resources = System.getProperty("tarvel.test.resources");
        assertNotNull(resources, "the system property tarvel.test.resources names the test resources directory");
        script = Paths.get(resources, "python", "credentials_peer.py");
        assertTrue(Files.isRegularFile(script), script + " is missing");
    }

    @Test
    void pythonsCredentialsMessageReportsPythonsIds() throws Throwable {
        UnixSocketAddress address = Connection.freshAddress();
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             PythonPeer peer = PythonPeer.start("send-credentials", address.name());
             UnixSocket connection = acceptFrom(server, peer)) {
            Credentials pythons = sendAndReceiveThree(peer, connection);
            assertNotEquals(Identity.pid(), pythons.pid());
            assertEquals(Identity.sent().uid(), pythons.uid());
            assertEquals(pythons.pid(), connection.peerCredentials().pid());
        }
    }

    @Test
    void idsAtTheTopOfTheUnsignedRangeArriveAsTheyWereSent() throws Throwable {
        assumeTrue(mayUseOtherIds(), "only a process with CAP_SETUID and CAP_SETGID may send others' ids");
        UnixSocketAddress address = Connection.freshAddress();
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             PythonPeer peer = PythonPeer.start("send-credentials", address.name(), "" + HIGH_UID, "" + HIGH_GID);
             UnixSocket connection = acceptFrom(server, peer)) {
            Credentials pythons = sendAndReceiveThree(peer, connection);
            assertEquals(List.of(HIGH_UID, HIGH_GID), List.of(pythons.uid(), pythons.gid()));
        }
    }

    /**
     * Lets Python send its three bytes (two with an explicit credentials
     * message, one plain) and receives them: the first with the public API,
     * the second with the raw entry point, the third to show that with
     * reception on the kernel vouches for a plain byte too, with the ids it
     * knows.
     */
    private static Credentials sendAndReceiveThree(PythonPeer peer, UnixSocket connection) throws Throwable {
        connection.setSoTimeout(WAIT_SECONDS * 1000);
        connection.setPassCredentials(true);
        connection.getOutputStream().write('g');
        Credentials pythons = peer.expect("sent").credentials();
        assertEquals(new CredentialsMessage((byte) 0x81, pythons), connection.receiveCredentials());
        int[] ids = {-7, -8, -9};
        assertEquals(2, Raw.recvCreds(TestSupport.fd(connection), ids));
        assertArrayEquals(CredentialsPassingTest.idsOf(pythons), ids);
        // A plain byte carries the ids Python really has, which it inherited from this process.
        Credentials real = new Credentials(pythons.pid(), Identity.sent().uid(), Identity.sent().gid());
        assertEquals(new CredentialsMessage((byte) 3, real), connection.receiveCredentials());
        return pythons;
    }

    @ParameterizedTest(name = "reception on: {0}")
    @ValueSource(booleans = {false, true})
    void descriptorsThatAPeerPassesAreNotLeftOpen(boolean reception) throws Exception {
        UnixSocketAddress address = Connection.freshAddress();
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             PythonPeer peer = PythonPeer.start("send-descriptors", address.name(), "5");
             UnixSocket connection = acceptFrom(server, peer)) {
            connection.setSoTimeout(WAIT_SECONDS * 1000);
            connection.setPassCredentials(reception);
            long before = TestSupport.openDescriptors();
            connection.getOutputStream().write('g');
            peer.expect("sent");
            for (int n = 0; n < 5; n++) {
                assertEquals(n, connection.receiveCredentials().data());
            }
            assertEquals(before, TestSupport.openDescriptors(), "descriptors passed by the peer were left open");
        }
    }

    @Test
    void pythonSeesThisProcessThroughSoPeercredAndWeSeePython() throws Exception {
        UnixSocketAddress address = Connection.freshAddress();
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             PythonPeer peer = PythonPeer.start("peer-credentials", address.name());
             UnixSocket connection = acceptFrom(server, peer)) {
            assertEquals(Identity.peer(), peer.expect("peer").credentials());
            Credentials pythons = peer.expect("self").credentials();
            assertNotEquals(Identity.pid(), pythons.pid());
            assertEquals(pythons, connection.peerCredentials());
            assertEquals(pythons, connection.requireSameUser());
        }
    }

    @Test
    void aPeerOfAnotherUserIsSeenUnsignedAndRejected() throws Exception {
        assumeTrue(mayUseOtherIds(), "only a process with CAP_SETUID and CAP_SETGID can start a peer of another user");
        UnixSocketAddress address = Connection.freshAddress();
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             PythonPeer peer = PythonPeer.start("peer-credentials", address.name(), "" + HIGH_UID, "" + HIGH_GID);
             UnixSocket connection = acceptFrom(server, peer)) {
            assertEquals(Identity.peer(), peer.expect("peer").credentials());
            Credentials pythons = peer.expect("self").credentials();
            assertEquals(new Credentials(pythons.pid(), HIGH_UID, HIGH_GID), connection.peerCredentials());
            PeerRejectedException e = assertThrows(PeerRejectedException.class, connection::requireSameUser);
            assertTrue(e.getMessage().contains("uid=" + HIGH_UID), e.getMessage());
            assertEquals(pythons, connection.requirePeerUid(HIGH_UID));
        }
    }

    @Test
    void pythonConnectsToOurAbstractNameAndBytesGoBothWays() throws Exception {
        UnixSocketAddress address = Connection.freshAddress();
        byte[] reply = new byte[256];
        for (int i = 0; i < reply.length; i++) {
            reply[i] = (byte) (255 - i);
        }
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             PythonPeer peer = PythonPeer.start("exchange", address.name())) {
            try (UnixSocket connection = acceptFrom(server, peer)) {
                connection.setSoTimeout(WAIT_SECONDS * 1000);
                byte[] received = connection.getInputStream().readAllBytes();
                byte[] expected = new byte[256];
                for (int i = 0; i < expected.length; i++) {
                    expected[i] = (byte) i;
                }
                assertArrayEquals(expected, received);
                connection.getOutputStream().write(new byte[][] {
                    java.util.Arrays.copyOfRange(reply, 0, 100), new byte[0], java.util.Arrays.copyOfRange(reply, 100, 256)});
            }
            assertEquals(HexFormat.of().formatHex(reply), peer.expect("received").values.get("hex"));
        }
    }

    @Test
    void pythonReceivesOurCredentialsOnItsServer() throws Exception {
        UnixSocketAddress address = Connection.freshAddress();
        try (PythonPeer peer = PythonPeer.start("receive-credentials", address.name())) {
            int pythonsPid = Integer.parseInt(peer.expect("ready").values.get("pid"));
            try (UnixSocket client = UnixSocket.connect(address)) {
                client.sendCredentials((byte) -77);
                Line received = peer.expect("received");
                assertEquals("b3", received.values.get("byte"));
                assertEquals(Identity.sent(), received.credentials());
                assertEquals(pythonsPid, client.peerCredentials().pid());
            }
            assertEquals(0, peer.exitCode());
        }
    }

    /** Accepts Python's connection; a Python that ends, or never connects, ends the wait by closing the server. */
    private static UnixSocket acceptFrom(UnixServerSocket server, PythonPeer peer) throws IOException {
        CompletableFuture<Process> gone = peer.process.onExit().orTimeout(WAIT_SECONDS, TimeUnit.SECONDS);
        gone.whenComplete((process, failure) -> {
            if (failure instanceof CancellationException) {
                return;  // accepted: nothing to end
            }
            try {
                server.close();
            } catch (IOException e) {
                // the accept reports what matters
            }
        });
        try {
            return server.accept();
        } catch (SocketException e) {
            throw new AssertionError("Python never connected; it printed " + peer.printed(), e);
        } finally {
            gone.cancel(false);
        }
    }

    /** True when this process may pass ids that are not its own, and the high ids exist in its namespace. */
    private static boolean mayUseOtherIds() throws IOException {
        String capabilities = statusLine("CapEff:");
        BigInteger effective = new BigInteger(capabilities.trim(), 16);
        boolean setgid = effective.testBit(6);
        boolean setuid = effective.testBit(7);
        return setuid && setgid && maps("/proc/self/uid_map", HIGH_UID) && maps("/proc/self/gid_map", HIGH_GID);
    }

    private static boolean maps(String idMap, long id) throws IOException {
        for (String line : Files.readAllLines(Paths.get(idMap))) {
            String[] fields = line.trim().split("\\s+");
            long inside = Long.parseLong(fields[0]);
            if (id >= inside && id < inside + Long.parseLong(fields[2])) {
                return true;
            }
        }
        return false;
    }

    private static String statusLine(String key) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith(key)) {
                return line.substring(key.length());
            }
        }
        throw new IOException("no " + key + " line in /proc/self/status");
    }

    private static Path onPath(String program) {
        for (String directory : System.getenv().getOrDefault("PATH", "").split(":")) {
            if (!directory.isEmpty()) {
                Path candidate = Paths.get(directory, program);
                if (Files.isRegularFile(candidate) && Files.isExecutable(candidate)) {
                    return candidate;
                }
            }
        }
        return null;
    }

    /** One line that the script printed: "word key=value ...". */
    record Line(String word, Map<String, String> values) {
        static Line parse(String text) {
            String[] fields = text.split(" ");
            Map<String, String> values = new HashMap<>();
            for (int i = 1; i < fields.length; i++) {
                int equals = fields[i].indexOf('=');
                values.put(fields[i].substring(0, equals), fields[i].substring(equals + 1));
            }
            return new Line(fields[0], values);
        }

        Credentials credentials() {
            return new Credentials(Integer.parseInt(values.get("pid")), Long.parseLong(values.get("uid")),
                    Long.parseLong(values.get("gid")));
        }
    }

    /** The script in a child process; every wait on it is bounded, and closing it ends the process. */
    static final class PythonPeer implements AutoCloseable {
        private static final String END = "\0end";

        final Process process;
        private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
        private final List<String> printed = new ArrayList<>();

        private PythonPeer(Process process) {
            this.process = process;
            Thread reader = new Thread(this::readLines, "python-peer-output");
            reader.setDaemon(true);
            reader.start();
        }

        static PythonPeer start(String... arguments) throws IOException {
            List<String> command = new ArrayList<>(List.of(python.toString(), script.toString()));
            command.addAll(List.of(arguments));
            return new PythonPeer(new ProcessBuilder(command).redirectErrorStream(true).start());
        }

        private void readLines() {
            try (BufferedReader output = new BufferedReader(
                    new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                for (String line = output.readLine(); line != null; line = output.readLine()) {
                    lines.add(line);
                }
            } catch (IOException e) {
                lines.add("(output unreadable: " + e + ")");
            } finally {
                lines.add(END);
            }
        }

        /** The next line that begins with {@code word}; fails with all that Python printed otherwise. */
        Line expect(String word) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
            while (true) {
                String line = lines.poll(deadline - System.nanoTime(), TimeUnit.NANOSECONDS);
                if (line == null) {
                    fail("no '" + word + "' line from Python within " + WAIT_SECONDS + " s; it printed " + printed());
                }
                if (line.equals(END)) {
                    fail("Python ended without a '" + word + "' line; it printed " + printed());
                }
                synchronized (printed) {
                    printed.add(line);
                }
                if (line.equals(word) || line.startsWith(word + " ")) {
                    return Line.parse(line);
                }
            }
        }

        int exitCode() throws InterruptedException {
            if (!process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS)) {
                fail("Python did not end within " + WAIT_SECONDS + " s; it printed " + printed());
            }
            return process.exitValue();
        }

        String printed() {
            List<String> all;
            synchronized (printed) {
                all = new ArrayList<>(printed);
            }
            lines.stream().filter(line -> !line.equals(END)).forEach(all::add);
            return all.toString();
        }

        @Override
        public void close() throws InterruptedException {
            process.destroyForcibly();
            process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS);
        }
    }
}
