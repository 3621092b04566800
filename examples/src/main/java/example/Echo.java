package example;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

import orvant.unix.BindOption;
import orvant.unix.Credentials;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/**
 * An echo server on a socket file and a client of it: the server admits only
 * its own user, the client sends a request in two parts with one gathered
 * write and waits at most two seconds for the answer.
 */
public final class Echo {
    public static void main(String[] args) throws Exception {
        Path directory = Files.createTempDirectory("tarvel-example-");
        UnixSocketAddress address = UnixSocketAddress.path(directory.resolve("echo.sock"));
        try (UnixServerSocket server = UnixServerSocket.bind(address, BindOption.DELETE_ON_CLOSE)) {
            Thread serving = new Thread(() -> serveOne(server));
            serving.start();

            try (UnixSocket client = UnixSocket.connect(address)) {
                client.setSoTimeout(2000);
                byte[][] request = {bytes("hello, "), bytes("echo")};
                client.getOutputStream().write(request);
                byte[] answer = client.getInputStream().readNBytes("hello, echo".length());
                System.out.println("client: the server answered \"" + new String(answer, StandardCharsets.UTF_8) + "\"");
                System.out.println("client: the server is " + client.peerCredentials());
            }
            serving.join();
        } finally {
            Files.delete(directory);
        }
    }

    private static void serveOne(UnixServerSocket server) {
        try (UnixSocket peer = server.accept()) {
            Credentials who = peer.requireSameUser();
            System.out.println("server: accepted " + who);
            byte[] buffer = new byte[256];
            int n = peer.getInputStream().readNBytes(buffer, 0, "hello, echo".length());
            peer.getOutputStream().write(buffer, 0, n);
        } catch (IOException e) {
            throw new IllegalStateException("the server failed", e);
        }
    }

    private static byte[] bytes(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }
}
