/**
 * Unix-domain stream sockets on Linux.
 *
 * <p>A {@link orvant.unix.UnixSocketAddress} names a socket by a filesystem
 * path or by a name in the abstract namespace ({@code @name}). A
 * {@link orvant.unix.UnixServerSocket} binds to one and accepts connections;
 * {@link orvant.unix.UnixSocket#connect} makes one. A connection offers byte
 * streams with a read timeout ({@link orvant.unix.UnixSocket#setSoTimeout}),
 * gathered writes ({@link orvant.unix.USOutputStream#write(byte[][])}) and
 * credentials that the kernel vouches for: the peer's, recorded when it
 * connected ({@link orvant.unix.UnixSocket#peerCredentials()}), and those sent
 * with one byte ({@link orvant.unix.UnixSocket#sendCredentials},
 * {@link orvant.unix.UnixSocket#receiveCredentials()}).
 *
 * <p>For the drivers and clients that take a socket factory rather than open
 * a socket, {@link orvant.unix.UnixSocketFactory} makes {@code
 * java.net.Socket}s ({@link orvant.unix.UnixSocketAdapter}) that connect to
 * one Unix-domain socket whatever host and port they are given.
 *
 * <p>What the kernel refuses arrives as a {@link orvant.unix.UnixIOException}
 * with its error number and the system's text; a call on a closed socket
 * throws {@code SocketException("Socket closed")}.
 */
package orvant.unix;
