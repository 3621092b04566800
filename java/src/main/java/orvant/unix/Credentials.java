package orvant.unix;

/**
 * A process's credentials as the kernel vouches for them.
 *
 * @param pid the process id
 * @param uid the user id, an unsigned 32-bit number (0 to 4294967295)
 * @param gid the group id, an unsigned 32-bit number (0 to 4294967295)
 */
public record Credentials(int pid, long uid, long gid) {
    /**
     * Creates credentials, refusing ids outside the unsigned 32-bit range.
     *
     * @param pid the process id
     * @param uid the user id
     * @param gid the group id
     */
    public Credentials {
        if (uid < 0 || uid > 0xFFFF_FFFFL || gid < 0 || gid > 0xFFFF_FFFFL) {
            throw new IllegalArgumentException("uid and gid must lie in 0.." + 0xFFFF_FFFFL + ": " + uid + ", " + gid);
        }
    }

    /** Credentials from the three 32-bit values the kernel gives, the ids read unsigned. */
    static Credentials fromKernel(int pid, int uid, int gid) {
        return new Credentials(pid, Integer.toUnsignedLong(uid), Integer.toUnsignedLong(gid));
    }

    /**
     * Returns the credentials as {@code pid=P uid=U gid=G}, the ids unsigned.
     *
     * @return the text
     */
    @Override
    public String toString() {
        return "pid=" + pid + " uid=" + uid + " gid=" + gid;
    }
}
