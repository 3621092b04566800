package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.lang.reflect.Field;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import orvant.unix.CredentialsPassingTest.Connection;
import orvant.unix.CredentialsPassingTest.Identity;
import orvant.unix.CredentialsPassingTest.Natives;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The raw credentials entry points: what they return, what they leave in the
 * array, and what they throw, including the cases the public API never
 * produces (a short or null array, a descriptor that is no connected socket).
 */
@Timeout(value = 30, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class CredentialsNativeTest {
    private static final int[] UNTOUCHED = {-7, -8, -9};

    @TempDir
    Path directory;

    @Test
    void aZeroByteAndEndOfStreamBothGiveZeroAndOnlyTheArrayTellsThemApart() throws Throwable {
        try (Connection c = Connection.open()) {
            int fd = c.accepted.descriptor.fd();
            c.accepted.setPassCredentials(true);
            c.client.sendCredentials((byte) 0);
            c.client.close();

            int[] ids = UNTOUCHED.clone();
            assertEquals(0, Natives.recvCreds(fd, ids));
            assertArrayEquals(idsOf(Identity.sent()), ids);

            // At end of stream the kernel still hands a receiver with reception on a credentials message, all zeros.
            ids = UNTOUCHED.clone();
            assertEquals(0, Natives.recvCreds(fd, ids));
            assertArrayEquals(new int[] {0, 0, 0}, ids);

            c.accepted.setPassCredentials(false);
            ids = UNTOUCHED.clone();
            assertEquals(0, Natives.recvCreds(fd, ids));
            assertArrayEquals(UNTOUCHED, ids, "end of stream with reception off leaves the array as it was");
        }
    }

    @Test
    void withoutReceptionTheByteComesAndTheArrayStaysAsItWas() throws Throwable {
        try (Connection c = Connection.open()) {
            c.client.sendCredentials((byte) -100);
            int[] ids = UNTOUCHED.clone();
            assertEquals(-100, Natives.recvCreds(c.accepted.descriptor.fd(), ids));
            assertArrayEquals(UNTOUCHED, ids);
        }
    }

    @Test
    void theSendingEntryPointSendsTheRealIdsOfThisProcess() throws Throwable {
        try (Connection c = Connection.open()) {
            Natives.setPassCred(c.accepted.descriptor.fd(), true);
            Natives.sendCreds(c.client.descriptor.fd(), (byte) 0x80);
            int[] ids = UNTOUCHED.clone();
            assertEquals((byte) 0x80, Natives.recvCreds(c.accepted.descriptor.fd(), ids));
            assertArrayEquals(idsOf(Identity.sent()), ids);
        }
    }

    /**
     * The VM refuses the whole region: the array-index exception is pending,
     * nothing is stored, and the byte has been taken from the stream.
     */
    @ParameterizedTest(name = "int[{0}]")
    @ValueSource(ints = {0, 1, 2})
    void aShortArrayGivesAnArrayIndexExceptionAndTheByteIsTaken(int length) throws Throwable {
        try (Connection c = Connection.open()) {
            c.accepted.setSoTimeout(10_000);  // a lost byte fails the test instead of hanging it
            c.accepted.setPassCredentials(true);
            c.client.sendCredentials((byte) 11);
            c.client.sendCredentials((byte) 12);
            int[] ids = new int[length];
            java.util.Arrays.fill(ids, -7);
            int[] before = ids.clone();
            assertThrows(ArrayIndexOutOfBoundsException.class,
                    () -> Natives.recvCreds(c.accepted.descriptor.fd(), ids));
            assertArrayEquals(before, ids);
            assertEquals(new CredentialsMessage((byte) 12, Identity.sent()), c.accepted.receiveCredentials());
        }
    }

    @Test
    void aShortArrayIsNoErrorWhenNoCredentialsCome() throws Throwable {
        try (Connection c = Connection.open()) {
            c.client.sendCredentials((byte) 13);
            assertEquals(13, Natives.recvCreds(c.accepted.descriptor.fd(), new int[1]));
        }
    }

    @Test
    void aLongerArrayGetsTheIdsInItsFirstThreeElementsOnly() throws Throwable {
        try (Connection c = Connection.open()) {
            c.accepted.setPassCredentials(true);
            c.client.sendCredentials((byte) 14);
            int[] ids = {-7, -8, -9, -10};
            assertEquals(14, Natives.recvCreds(c.accepted.descriptor.fd(), ids));
            int[] sent = idsOf(Identity.sent());
            assertArrayEquals(new int[] {sent[0], sent[1], sent[2], -10}, ids);
        }
    }

    @Test
    void aNullArrayThrowsBeforeTheReceiveSoTheByteStaysQueued() throws Throwable {
        try (Connection c = Connection.open()) {
            c.accepted.setSoTimeout(10_000);  // a lost byte fails the test instead of hanging it
            c.accepted.setPassCredentials(true);
            c.client.sendCredentials((byte) 15);
            assertThrows(NullPointerException.class, () -> Natives.recvCreds(c.accepted.descriptor.fd(), null));
            assertEquals(new CredentialsMessage((byte) 15, Identity.sent()), c.accepted.receiveCredentials());
        }
    }

    /** What the kernel answers: an error number and strerror's text for it, or null for success. */
    private record Failure(int errno, String text) {
    }

    private static final Failure BAD_DESCRIPTOR = new Failure(9, "Bad file descriptor");
    private static final Failure NOT_A_SOCKET = new Failure(88, "Socket operation on non-socket");
    private static final Failure NOT_CONNECTED = new Failure(107, "Transport endpoint is not connected");
    private static final Failure INVALID = new Failure(22, "Invalid argument");

    /** A descriptor that is no connected socket, and what each credentials call on it meets. */
    private record Unusable(String kind, int fd, Failure receive, Failure send, Failure passCredentials,
            boolean peerQueryFails) {
    }

    private List<Unusable> unusableDescriptors(UnixServerSocket listening) throws Exception {
        return List.of(
                new Unusable("no descriptor", -1, BAD_DESCRIPTOR, BAD_DESCRIPTOR, BAD_DESCRIPTOR, true),
                new Unusable("a number that is not open", Integer.MAX_VALUE,
                        BAD_DESCRIPTOR, BAD_DESCRIPTOR, BAD_DESCRIPTOR, true),
                new Unusable("a regular file", CredentialsPassingTest.descriptorOf(directory.resolve("file")),
                        NOT_A_SOCKET, NOT_A_SOCKET, NOT_A_SOCKET, true),
                // A listener takes SO_PASSCRED like any socket, and SO_PEERCRED gives its own ids.
                new Unusable("a listening socket", serverDescriptor(listening), INVALID, NOT_CONNECTED, null, false));
    }

    @Test
    void aFailedReceiveThrowsTheKernelsErrorAndLeavesTheArrayAsItWas() throws Throwable {
        try (RandomAccessFile file = openFile(); UnixServerSocket listening = listen()) {
            for (Unusable u : unusableDescriptors(listening)) {
                int[] ids = UNTOUCHED.clone();
                assertFails(u.receive, () -> Natives.recvCreds(u.fd, ids), "receive on " + u.kind);
                assertArrayEquals(UNTOUCHED, ids, u.kind);
            }
        }
    }

    @Test
    void failedSendsAndSwitchesThrowTheKernelsError() throws Throwable {
        try (RandomAccessFile file = openFile(); UnixServerSocket listening = listen()) {
            for (Unusable u : unusableDescriptors(listening)) {
                assertFails(u.send, () -> Natives.sendCreds(u.fd, (byte) 1), "send on " + u.kind);
                if (u.passCredentials != null) {
                    assertFails(u.passCredentials, () -> Natives.setPassCred(u.fd, true), "switch on " + u.kind);
                } else {
                    Natives.setPassCred(u.fd, true);
                }
            }
        }
    }

    @Test
    void peerQueriesOnADescriptorWithoutAPeerGiveMinusOneAndNoException() throws Throwable {
        try (RandomAccessFile file = openFile(); UnixServerSocket listening = listen()) {
            for (Unusable u : unusableDescriptors(listening)) {
                if (u.peerQueryFails) {
                    for (String query : List.of("PID", "UID", "GID")) {
                        assertEquals(-1, Natives.peerQuery(query, u.fd), query + " of " + u.kind);
                    }
                }
            }
        }
    }

    private static void assertFails(Failure expected, Executable call, String what) {
        UnixIOException e = assertThrows(UnixIOException.class, call, what);
        assertEquals(expected, new Failure(e.errno(), e.getMessage()), what);
    }

    private RandomAccessFile openFile() throws IOException {
        Path file = directory.resolve("file");
        Files.write(file, new byte[] {1, 2, 3});
        return new RandomAccessFile(file.toFile(), "r");
    }

    private static UnixServerSocket listen() throws IOException {
        return UnixServerSocket.bind(Connection.freshAddress());
    }

    private static int serverDescriptor(UnixServerSocket server) throws Exception {
        Field field = UnixServerSocket.class.getDeclaredField("descriptor");
        field.setAccessible(true);
        return ((Descriptor) field.get(server)).fd();
    }

    static int[] idsOf(Credentials credentials) {
        return new int[] {credentials.pid(), (int) credentials.uid(), (int) credentials.gid()};
    }
}
