package orvant.unix;

import java.util.Objects;
import java.util.Optional;

/**
 * One byte received with {@link UnixSocket#receiveCredentials()}, and the
 * sender's credentials if the kernel passed any with it.
 */
public final class CredentialsMessage {
    private final byte data;
    private final Credentials credentials;

    CredentialsMessage(byte data, Credentials credentials) {
        this.data = data;
        this.credentials = credentials;
    }

    /**
     * Returns the data byte.
     *
     * @return the byte that was sent
     */
    public byte data() {
        return data;
    }

    /**
     * Returns the sender's credentials, or empty when none came with the byte
     * (credential reception was off on the receiving socket, or the kernel
     * could name no sender: pid 0).
     *
     * @return the credentials, if any
     */
    public Optional<Credentials> credentials() {
        return Optional.ofNullable(credentials);
    }

    /**
     * Tells whether the other object is a message with the same byte and the same credentials, or none.
     *
     * @param other the object to compare with
     * @return true for an equal message
     */
    @Override
    public boolean equals(Object other) {
        return other instanceof CredentialsMessage m && m.data == data && Objects.equals(m.credentials, credentials);
    }

    /**
     * Returns a hash code consistent with {@link #equals}.
     *
     * @return the hash code
     */
    @Override
    public int hashCode() {
        return 31 * data + Objects.hashCode(credentials);
    }

    @Override
    public String toString() {
        return "CredentialsMessage[data=" + data + ", " + (credentials == null ? "no credentials" : credentials) + "]";
    }
}
