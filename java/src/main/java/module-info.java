/**
 * Unix-domain stream sockets on Linux: filesystem and abstract names, byte
 * streams with read timeouts, gathered writes, and credentials that the
 * kernel vouches for; a {@code java.net.Socket} and a {@code
 * javax.net.SocketFactory} over them, for the drivers and clients that take
 * one. The native library travels inside the jar and loads itself on first
 * use.
 */
module orvant.unix {
    requires jdk.net;  // the TCP keep-alive options that UnixSocketAdapter accepts
    exports orvant.unix;
}
