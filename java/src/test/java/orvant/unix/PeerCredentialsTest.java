package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import orvant.unix.CredentialsPassingTest.Connection;
import orvant.unix.CredentialsPassingTest.Identity;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** What the kernel recorded about the other end of a connection, and the checks built on it. */
@Timeout(value = 30, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PeerCredentialsTest {

    @Test
    void bothEndsSeeThisProcessWithItsEffectiveIds() throws Throwable {
        try (Connection c = Connection.open()) {
            Credentials self = Identity.peer();
            for (UnixSocket end : List.of(c.client, c.accepted)) {
                assertEquals(self, end.peerCredentials(), end.toString());
            }
        }
    }

    @Test
    void thePeersCredentialsOutliveThePeer() throws Exception {
        try (Connection c = Connection.open()) {
            c.client.close();
            assertEquals(Identity.peer(), c.accepted.peerCredentials());
        }
    }

    @Test
    void requirePeerUidPassesOurOwnUidAndReturnsThePeer() throws Exception {
        try (Connection c = Connection.open()) {
            assertEquals(Identity.peer(), c.accepted.requirePeerUid(Identity.effectiveUid()));
            assertEquals(Identity.peer(), c.client.requireSameUser());
        }
    }

    @ParameterizedTest(name = "uid {0}")
    @ValueSource(longs = {-1L, 0xFFFF_FFFEL, 0xFFFF_FFFFL, 0x1_0000_0000L})
    void requirePeerUidRejectsAnyOtherUidAndNamesThePeer(long other) throws Exception {
        try (Connection c = Connection.open()) {
            assertRejected(c, other);
        }
    }

    @Test
    void requirePeerUidRejectsTheNeighbouringUids() throws Exception {
        long own = Identity.effectiveUid();
        try (Connection c = Connection.open()) {
            assertRejected(c, own + 1);
            if (own > 0) {
                assertRejected(c, own - 1);
            }
            // The connection is still there for a check that passes.
            assertEquals(Identity.peer(), c.accepted.requirePeerUid(own));
        }
    }

    private static void assertRejected(Connection c, long uid) throws Exception {
        PeerRejectedException e = assertThrows(PeerRejectedException.class, () -> c.accepted.requirePeerUid(uid));
        String message = e.getMessage();
        assertTrue(message.contains("pid=" + Identity.pid()) && message.contains("uid=" + Identity.effectiveUid())
                && message.contains(Long.toString(uid)), message);
    }

    @Test
    void aClosedSocketAnswersSocketClosedNotMinusOne() throws Exception {
        Connection c = Connection.open();
        c.close();
        for (UnixSocket end : List.of(c.client, c.accepted)) {
            java.net.SocketException e = assertThrows(java.net.SocketException.class, end::peerCredentials);
            assertEquals("Socket closed", e.getMessage());
        }
    }
}
