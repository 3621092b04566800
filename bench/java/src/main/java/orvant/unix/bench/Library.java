package orvant.unix.bench;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;

import org.newsclub.net.unix.AFUNIXServerSocket;
import org.newsclub.net.unix.AFUNIXSocket;
import org.newsclub.net.unix.AFUNIXSocketAddress;

import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;
import orvant.unix.UnixSocketFactory;

/** The libraries measured, by the name a benchmark's parameter gives. */
abstract class Library {
    abstract Listener listen(Path path) throws IOException;

    abstract Connection connect(Path path) throws IOException;

    static Library named(String name) {
        return switch (name) {
            case "tarvel" -> new Tarvel(0);
            case "tarvel-timed" -> new Tarvel(10_000);
            case "tarvel-socket" -> new TarvelSocket(true);
            case "tarvel-socket-untimed" -> new TarvelSocket(false);
            case "jdk" -> new JdkChannels(false);
            case "jdk-stream" -> new JdkChannels(true);
            case "junixsocket" -> new Junixsocket();
            case "jnr" -> new Jnr();
            default -> throw new IllegalArgumentException("no library named " + name);
        };
    }

    /** tarvel's UnixSocket; {@code tarvel-timed} connects with a timeout of 10 s. */
    private static final class Tarvel extends Library {
        private final int connectTimeoutMillis;

        Tarvel(int connectTimeoutMillis) {
            this.connectTimeoutMillis = connectTimeoutMillis;
        }

        @Override
        Listener listen(Path path) throws IOException {
            UnixServerSocket server = UnixServerSocket.bind(UnixSocketAddress.path(path));
            return Listener.of(() -> wrap(server.accept()), server);
        }

        @Override
        Connection connect(Path path) throws IOException {
            return wrap(UnixSocket.connect(UnixSocketAddress.path(path), connectTimeoutMillis));
        }

        private static Connection wrap(UnixSocket socket) throws IOException {
            var output = socket.getOutputStream();
            return new StreamConnection(socket.getInputStream(), output, socket) {
                @Override
                public void writeGathered(byte[][] arrays) throws IOException {
                    output.write(arrays);
                }
            };
        }
    }

    /**
     * tarvel's java.net.Socket, as a client that takes a SocketFactory uses it:
     * createSocket, then connect with some InetSocketAddress and, when timed,
     * a timeout. The server end is tarvel's own.
     */
    private static final class TarvelSocket extends Library {
        private final boolean timed;

        TarvelSocket(boolean timed) {
            this.timed = timed;
        }

        @Override
        Listener listen(Path path) throws IOException {
            return new Tarvel(0).listen(path);
        }

        @Override
        Connection connect(Path path) throws IOException {
            Socket socket = new UnixSocketFactory(UnixSocketAddress.path(path)).createSocket();
            InetSocketAddress anyAddress = new InetSocketAddress(InetAddress.getLoopbackAddress(), 5432);
            if (timed) {
                socket.connect(anyAddress, 10_000);
            } else {
                socket.connect(anyAddress);
            }
            return new StreamConnection(socket.getInputStream(), socket.getOutputStream(), socket);
        }
    }

    /** SocketChannel and ServerSocketChannel of JDK 16 and later, used directly or through streams. */
    private static final class JdkChannels extends Library {
        private final boolean throughStreams;

        JdkChannels(boolean throughStreams) {
            this.throughStreams = throughStreams;
        }

        @Override
        Listener listen(Path path) throws IOException {
            ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
            server.bind(UnixDomainSocketAddress.of(path));
            return Listener.of(() -> wrap(server.accept()), server);
        }

        @Override
        Connection connect(Path path) throws IOException {
            return wrap(SocketChannel.open(UnixDomainSocketAddress.of(path)));
        }

        private Connection wrap(SocketChannel channel) {
            if (throughStreams) {
                return new StreamConnection(Channels.newInputStream(channel), Channels.newOutputStream(channel), channel);
            }
            return new ChannelConnection(channel);
        }
    }

    /** Its sockets' streams; the gathered write through the socket's channel. */
    private static final class Junixsocket extends Library {
        @Override
        Listener listen(Path path) throws IOException {
            AFUNIXServerSocket server = AFUNIXServerSocket.bindOn(AFUNIXSocketAddress.of(path.toFile()));
            return Listener.of(() -> wrap(server.accept()), server);
        }

        @Override
        Connection connect(Path path) throws IOException {
            return wrap(AFUNIXSocket.connectTo(AFUNIXSocketAddress.of(path.toFile())));
        }

        private static Connection wrap(AFUNIXSocket socket) throws IOException {
            ChannelConnection channel = new ChannelConnection(socket.getChannel());
            return new StreamConnection(socket.getInputStream(), socket.getOutputStream(), socket) {
                @Override
                public void writeGathered(byte[][] arrays) throws IOException {
                    channel.writeGathered(arrays);
                }
            };
        }
    }

    /** Its channels, with heap buffers. */
    private static final class Jnr extends Library {
        @Override
        Listener listen(Path path) throws IOException {
            jnr.unixsocket.UnixServerSocketChannel server = jnr.unixsocket.UnixServerSocketChannel.open();
            server.socket().bind(new jnr.unixsocket.UnixSocketAddress(path.toFile()));
            return Listener.of(() -> new ChannelConnection(server.accept()), server);
        }

        @Override
        Connection connect(Path path) throws IOException {
            return new ChannelConnection(jnr.unixsocket.UnixSocketChannel.open(new jnr.unixsocket.UnixSocketAddress(path.toFile())));
        }
    }
}
