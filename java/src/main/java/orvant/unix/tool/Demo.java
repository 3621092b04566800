package orvant.unix.tool;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

import orvant.unix.CredentialsMessage;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/**
 * A server and a client in one program: they meet at an abstract name, send
 * a message each way and a gathered write, pass credentials, and close.
 */
final class Demo {
    private Demo() {
    }

    static void run(PrintStream out) throws IOException {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-demo-" + ProcessHandle.current().pid());
        try (UnixServerSocket server = UnixServerSocket.bind(address)) {
            say(out, "server: listening on " + server.address());
            try (UnixSocket client = UnixSocket.connect(address); UnixSocket peer = server.accept()) {
                say(out, "client: connected to " + client.address());
                say(out, "server: accepted a connection");

                send(client, "hello from the client");
                say(out, "server: received \"" + receive(peer) + "\"");
                send(peer, "hello from the server");
                say(out, "client: received \"" + receive(client) + "\"");

                byte[][] parts = {bytes("one "), bytes("gathered "), bytes("write")};
                client.getOutputStream().write(parts);
                say(out, "client: sent " + parts.length + " arrays in one gathered write");
                say(out, "server: received \"" + receive(peer) + "\"");

                peer.setPassCredentials(true);
                client.sendCredentials((byte) 42);
                CredentialsMessage message = peer.receiveCredentials();
                say(out, "server: received byte " + message.data() + " with credentials "
                        + message.credentials().map(Object::toString).orElse("(none)"));
                say(out, "server: the kernel says the peer is " + peer.peerCredentials());
                peer.requireSameUser();
                say(out, "server: the peer runs as our own user: accepted");
            }
            say(out, "client and server: connection closed");
        }
        say(out, "server: closed");
    }

    private static void send(UnixSocket socket, String text) throws IOException {
        byte[] data = bytes(text);
        socket.getOutputStream().write(data);
    }

    private static String receive(UnixSocket socket) throws IOException {
        byte[] buffer = new byte[256];
        int n = socket.getInputStream().read(buffer);
        return new String(Arrays.copyOf(buffer, Math.max(n, 0)), StandardCharsets.UTF_8);
    }

    private static byte[] bytes(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    private static void say(PrintStream out, String line) {
        out.println(line);
    }
}
