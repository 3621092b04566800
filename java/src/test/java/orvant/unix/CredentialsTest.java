package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Optional;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The credentials values: ids read unsigned as the kernel means them, and the byte that came with them. */
class CredentialsTest {

    @ParameterizedTest(name = "kernel ({0}, {1}, {2})")
    @CsvSource({
        "1, 0, 0, 0, 0",
        "1, -2, -3, 4294967294, 4294967293",
        "7, -2147483648, 2147483647, 2147483648, 2147483647",
        "0, 65534, -1, 65534, 4294967295",
    })
    void idsFromTheKernelAreUnsigned(int pid, int uid, int gid, long shownUid, long shownGid) {
        Credentials credentials = Credentials.fromKernel(pid, uid, gid);
        assertEquals(new Credentials(pid, shownUid, shownGid), credentials);
        assertEquals("pid=" + pid + " uid=" + shownUid + " gid=" + shownGid, credentials.toString());
    }

    @ParameterizedTest(name = "uid {0}, gid {1}")
    @CsvSource({"-1, 0", "0, -1", "4294967296, 0", "0, 4294967296", "-9223372036854775808, 0"})
    void idsOutsideTheUnsigned32BitRangeAreRefused(long uid, long gid) {
        assertThrows(IllegalArgumentException.class, () -> new Credentials(1, uid, gid));
    }

    @Test
    void aMessageWithoutCredentialsDiffersFromOneWithThem() {
        Credentials credentials = new Credentials(5, 6, 7);
        CredentialsMessage with = new CredentialsMessage((byte) -1, credentials);
        CredentialsMessage without = new CredentialsMessage((byte) -1, null);
        assertEquals(Optional.of(credentials), with.credentials());
        assertEquals(Optional.empty(), without.credentials());
        assertEquals(-1, with.data());
        assertNotEquals(with, without);
        assertNotEquals(with, new CredentialsMessage((byte) 1, credentials));
        assertEquals(with, new CredentialsMessage((byte) -1, new Credentials(5, 6, 7)));
        assertEquals(with.hashCode(), new CredentialsMessage((byte) -1, new Credentials(5, 6, 7)).hashCode());
    }
}
