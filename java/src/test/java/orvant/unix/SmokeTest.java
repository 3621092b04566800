package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

class SmokeTest {
    @Test
    void bytesCrossAnAbstractConnection() throws Exception {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-smoke-" + ProcessHandle.current().pid());
        try (UnixServerSocket server = UnixServerSocket.bind(address);
             UnixSocket client = UnixSocket.connect(address);
             UnixSocket peer = server.accept()) {
            client.getOutputStream().write(many());
            byte[] buffer = new byte[64];
            assertEquals(40, peer.getInputStream().read(buffer));
        }
    }

    static byte[][] many() {
        byte[][] a = new byte[40][];
        for (int i = 0; i < a.length; i++) a[i] = new byte[1];
        return a;
    }
}
