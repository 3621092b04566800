package orvant.unix;

import java.net.SocketException;

/** The peer of a connection is not who the caller required it to be. */
public class PeerRejectedException extends SocketException {
    private static final long serialVersionUID = 1L;

    /**
     * Creates an exception with a message that says what was required and what came.
     *
     * @param message the detail message
     */
    public PeerRejectedException(String message) {
        super(message);
    }
}
