package orvant.unix;

import static orvant.unix.TestSupport.EPIPE;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.EOFException;
import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import orvant.unix.TestSupport.Raw;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * One byte with the sender's credentials, through the public API: what the
 * receiver is told, when it is told nothing, end of stream, timeouts. Holds
 * the fixtures that the other credentials tests share.
 */
@Timeout(value = 30, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class CredentialsPassingTest {

    static List<Arguments> receptionSettings() {
        return List.of(
                Arguments.of(List.of(), false),
                Arguments.of(List.of(true), true),
                Arguments.of(List.of(false), false),
                Arguments.of(List.of(true, false), false),
                Arguments.of(List.of(false, true), true),
                Arguments.of(List.of(true, true), true));
    }

    @ParameterizedTest(name = "reception {0}: credentials come {1}")
    @MethodSource("receptionSettings")
    void credentialsComeOnlyWhileReceptionIsOn(List<Boolean> settings, boolean credentialsCome) throws Exception {
        try (Connection c = Connection.open()) {
            for (boolean enable : settings) {
                c.accepted.setPassCredentials(enable);
            }
            c.client.sendCredentials((byte) 42);
            CredentialsMessage message = c.accepted.receiveCredentials();
            assertEquals(42, message.data());
            assertEquals(credentialsCome ? Optional.of(Identity.sent()) : Optional.empty(), message.credentials());
        }
    }

    @Test
    void credentialsGoBothWaysOnOneConnection() throws Exception {
        try (Connection c = Connection.open()) {
            c.client.setPassCredentials(true);
            c.accepted.setPassCredentials(true);
            c.accepted.sendCredentials((byte) 1);
            c.client.sendCredentials((byte) 2);
            assertEquals(new CredentialsMessage((byte) 1, Identity.sent()), c.client.receiveCredentials());
            assertEquals(new CredentialsMessage((byte) 2, Identity.sent()), c.accepted.receiveCredentials());
        }
    }

    @ParameterizedTest(name = "byte {0}")
    @ValueSource(bytes = {Byte.MIN_VALUE, -127, -1, 0, 1, 0x55, Byte.MAX_VALUE})
    void everyByteValueRoundTripsWithAndWithoutCredentials(byte data) throws Exception {
        try (Connection c = Connection.open()) {
            c.client.sendCredentials(data);
            assertEquals(new CredentialsMessage(data, null), c.accepted.receiveCredentials());
            c.accepted.setPassCredentials(true);
            c.client.sendCredentials(data);
            assertEquals(new CredentialsMessage(data, Identity.sent()), c.accepted.receiveCredentials());
        }
    }

    @Test
    void aByteQueuedBeforeReceptionWasOnComesWithNoCredentials() throws Throwable {
        try (Connection c = Connection.open()) {
            c.client.getOutputStream().write(new byte[] {5, 6});
            // Plain bytes with reception off at both ends: the kernel records
            // no sender; switched on now, it reports pid 0 and the overflow
            // ids, which are nobody's.
            c.accepted.setPassCredentials(true);
            assertEquals(new CredentialsMessage((byte) 5, null), c.accepted.receiveCredentials());
            int[] raw = {-7, -7, -7};
            assertEquals(6, Raw.recvCreds(TestSupport.fd(c.accepted), raw));
            assertEquals(0, raw[0], "the kernel's placeholder pid");
        }
    }

    @Test
    void receiveTakesExactlyOneByteAndLeavesTheRestToTheStream() throws Exception {
        try (Connection c = Connection.open()) {
            c.accepted.setPassCredentials(true);
            c.client.getOutputStream().write(new byte[] {7, 8, 9});
            // With reception on, the kernel attaches the sender's ids to plain writes too.
            assertEquals(new CredentialsMessage((byte) 7, Identity.sent()), c.accepted.receiveCredentials());
            byte[] rest = new byte[8];
            assertEquals(2, c.accepted.getInputStream().read(rest));
            assertEquals(8, rest[0]);
            assertEquals(9, rest[1]);
        }
    }

    @ParameterizedTest(name = "reception on: {0}")
    @ValueSource(booleans = {false, true})
    void endOfStreamIsEndOfStreamNeverAZeroByteFromPidZero(boolean reception) throws Exception {
        try (Connection c = Connection.open()) {
            c.accepted.setPassCredentials(reception);
            c.client.sendCredentials((byte) 0);
            c.client.close();
            CredentialsMessage zero = c.accepted.receiveCredentials();
            assertEquals(0, zero.data());
            assertEquals(reception ? Optional.of(Identity.sent()) : Optional.empty(), zero.credentials());
            assertThrows(EOFException.class, c.accepted::receiveCredentials);
            assertThrows(EOFException.class, c.accepted::receiveCredentials, "end of stream stays end of stream");
        }
    }

    @Test
    void receiveHonoursTheTimeoutAndTheSocketStaysUsable() throws Exception {
        try (Connection c = Connection.open()) {
            c.accepted.setPassCredentials(true);
            c.accepted.setSoTimeout(50);
            assertThrows(SocketTimeoutException.class, c.accepted::receiveCredentials);
            c.client.sendCredentials((byte) -5);
            assertEquals(new CredentialsMessage((byte) -5, Identity.sent()), c.accepted.receiveCredentials());
            assertThrows(SocketTimeoutException.class, c.accepted::receiveCredentials);
            c.client.getOutputStream().write(6);
            assertEquals(6, c.accepted.getInputStream().read());
        }
    }

    /**
     * Receivers racing for the last bytes before end of stream: each byte
     * goes to exactly one of them with its credentials, and every receiver
     * ends with EOFException, never with a zero byte from pid 0.
     */
    @Test
    void concurrentReceiversShareTheBytesAndAllSeeEndOfStream() throws Exception {
        int receivers = 4;
        int bytes = 40;
        ExecutorService pool = Executors.newFixedThreadPool(receivers);
        try {
            for (int round = 0; round < 25; round++) {
                try (Connection c = Connection.open()) {
                    c.accepted.setPassCredentials(true);
                    c.accepted.setSoTimeout(10_000);
                    for (int b = 1; b <= bytes; b++) {
                        c.client.sendCredentials((byte) b);
                    }
                    c.client.close();
                    List<Future<List<CredentialsMessage>>> results = new ArrayList<>();
                    for (int r = 0; r < receivers; r++) {
                        results.add(pool.submit(() -> {
                            List<CredentialsMessage> mine = new ArrayList<>();
                            while (true) {
                                try {
                                    mine.add(c.accepted.receiveCredentials());
                                } catch (EOFException e) {
                                    return mine;
                                }
                            }
                        }));
                    }
                    List<CredentialsMessage> all = new ArrayList<>();
                    for (Future<List<CredentialsMessage>> result : results) {
                        all.addAll(result.get(20, TimeUnit.SECONDS));
                    }
                    all.sort(Comparator.comparingInt(CredentialsMessage::data));
                    List<CredentialsMessage> expected = new ArrayList<>();
                    for (int b = 1; b <= bytes; b++) {
                        expected.add(new CredentialsMessage((byte) b, Identity.sent()));
                    }
                    assertEquals(expected, all, "round " + round);
                }
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void sendingToAPeerThatHasGoneReportsBrokenPipe() throws Exception {
        try (Connection c = Connection.open()) {
            c.accepted.close();
            UnixIOException e = assertThrows(UnixIOException.class, () -> c.client.sendCredentials((byte) 1));
            assertEquals(EPIPE, e.errno());
            assertEquals("Broken pipe", e.getMessage());
        }
    }

    /** This process's ids as /proc/self/status gives them, read independently of the code under test. */
    static final class Identity {
        private Identity() {
        }

        static int pid() {
            return (int) ProcessHandle.current().pid();
        }

        /** What a credentials message from this process carries: pid and the real uid and gid. */
        static Credentials sent() throws IOException {
            return new Credentials(pid(), statusField("Uid:", 0), statusField("Gid:", 0));
        }

        /** What SO_PEERCRED reports for this process: pid and the effective uid and gid. */
        static Credentials peer() throws IOException {
            return new Credentials(pid(), effectiveUid(), statusField("Gid:", 1));
        }

        static long effectiveUid() throws IOException {
            return statusField("Uid:", 1);
        }

        /** Field {@code index} (real, effective, saved, filesystem) of a Uid:/Gid: line. */
        private static long statusField(String key, int index) throws IOException {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                if (line.startsWith(key)) {
                    return Long.parseLong(line.substring(key.length()).trim().split("\\s+")[index]);
                }
            }
            throw new IOException("no " + key + " line in /proc/self/status");
        }
    }

    /** Both ends of one connection within this process, over a fresh abstract name. */
    static final class Connection implements AutoCloseable {
        private static final AtomicInteger NAMES = new AtomicInteger();

        final UnixSocket client;
        final UnixSocket accepted;

        private Connection(UnixSocket client, UnixSocket accepted) {
            this.client = client;
            this.accepted = accepted;
        }

        static UnixSocketAddress freshAddress() {
            return UnixSocketAddress.abstractName("tarvel-credentials-" + Identity.pid() + "-" + NAMES.incrementAndGet());
        }

        static Connection open() throws IOException {
            UnixSocketAddress address = freshAddress();
            try (UnixServerSocket server = UnixServerSocket.bind(address)) {
                UnixSocket client = UnixSocket.connect(address);
                try {
                    return new Connection(client, server.accept());
                } catch (IOException | RuntimeException e) {
                    client.close();
                    throw e;
                }
            }
        }

        @Override
        public void close() throws IOException {
            try {
                client.close();
            } finally {
                accepted.close();
            }
        }
    }

    static int[] idsOf(Credentials credentials) {
        return new int[] {credentials.pid(), (int) credentials.uid(), (int) credentials.gid()};
    }
}
