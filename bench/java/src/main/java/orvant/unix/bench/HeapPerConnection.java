package orvant.unix.bench;

import java.io.BufferedReader;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryMXBean;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import javax.management.ObjectName;

/**
 * What an open connection keeps on the heap once it has been used: COUNT
 * connections of one library, each after one write and one read of 64 KiB
 * at each end, against the heap before them, both after collections. Not a
 * JMH benchmark: one run, one line.
 *
 * <pre>
 *   java -cp ... orvant.unix.bench.HeapPerConnection LIBRARY [COUNT [ENDS]]    LIBRARY tarvel, jdk-stream, ...
 * </pre>
 *
 * With ENDS {@code one} (the default) this process holds the connecting ends
 * only; the accepting ends are the JDK's channels in a child JVM, which
 * echoes the 64 KiB back. With {@code both} it holds both ends, the
 * library's own listener accepting, and a connection's figure is both ends'.
 * Besides the used heap (MemoryMXBean) it reports the byte arrays alone, from
 * the VM's class histogram, since per-stream arrays are what a connection
 * keeps most.
 */
public final class HeapPerConnection {
    private static final int TRANSFER = 64 * 1024;

    private HeapPerConnection() {
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("echo")) {
            echo(Path.of(args[1]), Integer.parseInt(args[2]));
            return;
        }
        String library = args[0];
        int count = args.length > 1 ? Integer.parseInt(args[1]) : 1_000;
        boolean bothEnds = args.length > 2 && args[2].equals("both");
        Path directory = Files.createTempDirectory("tarvel-heap-");
        Path socket = directory.resolve("s");
        if (bothEnds) {
            measureBothEnds(library, count, socket);
            Files.deleteIfExists(directory);
            return;
        }
        // One connection more than measured: the first loads the library's classes before the figures start.
        Process child = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-cp", System.getProperty("java.class.path"), HeapPerConnection.class.getName(), "echo",
                socket.toString(), Integer.toString(count + 1)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader childSays = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.US_ASCII));
        if (!"listening".equals(childSays.readLine())) {
            throw new IllegalStateException("the child did not start listening");
        }
        Library connector = Library.named(library);
        byte[] bytes = new byte[TRANSFER];
        Connection first = connector.connect(socket);
        roundTrip(first, bytes);
        first.close();

        Figures before = Figures.now();
        List<Connection> connections = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            connections.add(connector.connect(socket));
        }
        for (Connection connection : connections) {
            roundTrip(connection, bytes);
        }
        Figures after = Figures.now();
        report(library, count, "one", before, after);
        for (Connection connection : connections) {
            connection.close();
        }
        child.getOutputStream().close();
        child.waitFor();
        Files.deleteIfExists(socket);
        Files.deleteIfExists(directory);
    }

    /** Both ends in this process: the library's listener, each end writing 64 KiB and reading the other's. */
    private static void measureBothEnds(String library, int count, Path socket) throws Exception {
        Library ends = Library.named(library);
        Listener listener = ends.listen(socket);
        byte[] bytes = new byte[TRANSFER];
        // The first pair loads the library's classes before the figures start.
        Connection firstClient = ends.connect(socket);
        Connection firstAccepted = listener.accept();
        exchange(firstClient, firstAccepted, bytes);
        firstClient.close();
        firstAccepted.close();

        Figures before = Figures.now();
        List<Connection> connections = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            Connection client = ends.connect(socket);
            Connection accepted = listener.accept();
            exchange(client, accepted, bytes);
            connections.add(client);
            connections.add(accepted);
        }
        Figures after = Figures.now();
        report(library, count, "both", before, after);
        for (Connection connection : connections) {
            connection.close();
        }
        listener.close();
        Files.deleteIfExists(socket);
    }

    /** Each end writes 64 KiB and reads the other's; they fit in the socket's buffer, so one thread does both. */
    private static void exchange(Connection client, Connection accepted, byte[] bytes) throws IOException {
        client.write(bytes, 0, bytes.length);
        readFully(accepted, bytes);
        accepted.write(bytes, 0, bytes.length);
        readFully(client, bytes);
    }

    private static void report(String library, int count, String ends, Figures before, Figures after) {
        System.out.printf("heap-per-connection library=%s connections=%d ends=%s heap-mib=%+.1f"
                        + " heap-kib-per-connection=%.1f byte-arrays=%+d byte-array-kib-per-connection=%.1f%n",
                library, count, ends, (after.heapBytes - before.heapBytes) / 1048576.0,
                (after.heapBytes - before.heapBytes) / 1024.0 / count, after.byteArrays - before.byteArrays,
                (after.byteArrayBytes - before.byteArrayBytes) / 1024.0 / count);
    }

    /** One write of 64 KiB and the read of the 64 KiB that come back. */
    private static void roundTrip(Connection connection, byte[] bytes) throws IOException {
        connection.write(bytes, 0, bytes.length);
        readFully(connection, bytes);
    }

    private static void readFully(Connection connection, byte[] bytes) throws IOException {
        for (int done = 0; done < bytes.length;) {
            int got = connection.read(bytes, done, bytes.length - done);
            if (got == -1) {
                throw new EOFException("the other end closed early");
            }
            done += got;
        }
    }

    /** The child: accepts each connection and echoes its 64 KiB, in the order of connecting, then holds them all. */
    private static void echo(Path socket, int count) throws IOException {
        ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        server.bind(UnixDomainSocketAddress.of(socket), count);
        System.out.println("listening");
        System.out.flush();
        List<SocketChannel> channels = new ArrayList<>();
        ByteBuffer buffer = ByteBuffer.allocateDirect(TRANSFER);
        for (int i = 0; i < count; i++) {
            // The rest wait in the listen queue meanwhile: the parent connects them all before it writes.
            SocketChannel channel = server.accept();
            channels.add(channel);
            buffer.clear();
            while (buffer.hasRemaining()) {
                if (channel.read(buffer) == -1) {
                    throw new EOFException("the parent closed early");
                }
            }
            buffer.flip();
            while (buffer.hasRemaining()) {
                channel.write(buffer);
            }
        }
        while (System.in.read() != -1) {
            // hold until the parent closes its end of the pipe
        }
        for (SocketChannel channel : channels) {
            channel.close();
        }
        server.close();
    }

    /** The used heap and the byte arrays on it, after collections. */
    private record Figures(long heapBytes, long byteArrays, long byteArrayBytes) {
        static Figures now() throws Exception {
            MemoryMXBean memory = ManagementFactory.getMemoryMXBean();
            for (int i = 0; i < 4; i++) {
                System.gc();
                Thread.sleep(200);
            }
            long used = memory.getHeapMemoryUsage().getUsed();
            // The histogram's own line for byte[]: "num: instances bytes [B (java.base...)".
            String histogram = (String) ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "gcClassHistogram",
                    new Object[] {new String[0]}, new String[] {String[].class.getName()});
            for (String line : histogram.split("\n")) {
                String[] fields = line.trim().split("\\s+");
                if (fields.length >= 4 && fields[3].equals("[B")) {
                    return new Figures(used, Long.parseLong(fields[1]), Long.parseLong(fields[2]));
                }
            }
            throw new IllegalStateException("no byte[] in the class histogram");
        }
    }
}
