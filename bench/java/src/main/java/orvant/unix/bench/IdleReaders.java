package orvant.unix.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import orvant.unix.VirtualThreadFixtures;

/**
 * What idle readers cost: a server with one connection per reader, each
 * reader blocked in a read that nothing answers, counted in platform threads
 * and in memory, and the time to close them all until every reader has
 * ended. Not a JMH benchmark: one run, figures before and after the readers
 * start, in one line.
 *
 * <pre>
 *   java -cp ... orvant.unix.bench.IdleReaders LIBRARY THREADS [COUNT]    LIBRARY tarvel or jdk, THREADS virtual or platform
 * </pre>
 *
 * The other ends are the JDK's channels in a child JVM, so that neither
 * process holds more than about COUNT descriptors.
 */
public final class IdleReaders {
    private IdleReaders() {
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("hold")) {
            hold(Path.of(args[1]), Integer.parseInt(args[2]));
            return;
        }
        String library = args[0];
        String threads = args[1];
        int count = args.length > 2 ? Integer.parseInt(args[2]) : 10_000;
        Path directory = Files.createTempDirectory("tarvel-idle-");
        Path socket = directory.resolve("s");
        Listener listener = Library.named(library).listen(socket);
        Process child = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-cp", System.getProperty("java.class.path"), IdleReaders.class.getName(), "hold", socket.toString(),
                Integer.toString(count)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        List<Connection> connections = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            connections.add(listener.accept());
        }
        BufferedReader childSays = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.US_ASCII));
        if (!"connected".equals(childSays.readLine())) {
            throw new IllegalStateException("the child did not connect");
        }
        Figures before = Figures.now();
        List<Thread> readers = new ArrayList<>();
        for (Connection connection : connections) {
            readers.add(VirtualThreadFixtures.startOfKind(threads, "reader", () -> {
                try {
                    connection.read(new byte[1], 0, 1);
                } catch (IOException endedByClose) {
                    // the close below ends every reader
                }
            }));
        }
        awaitSteadyThreadCount();
        Figures after = Figures.now();
        // Until every reader has seen its close and ended.
        long closing = System.nanoTime();
        for (Connection connection : connections) {
            connection.close();
        }
        for (Thread reader : readers) {
            reader.join();
        }
        double closeMillis = (System.nanoTime() - closing) / 1e6;
        System.out.printf("idle-readers library=%s threads=%s readers=%d platform-threads=%+d rss-mib=%+.0f"
                        + " rss-kib-per-reader=%.1f heap-mib=%+.0f kernel-stacks-mib=%+.0f (all processes)"
                        + " close-all-ms=%.0f%n",
                library, threads, count, after.threads - before.threads, (after.rssKib - before.rssKib) / 1024.0,
                (after.rssKib - before.rssKib) / (double) count, (after.heapBytes - before.heapBytes) / 1048576.0,
                (after.kernelStackKib - before.kernelStackKib) / 1024.0, closeMillis);
        child.getOutputStream().close();
        child.waitFor();
        listener.close();
        Files.deleteIfExists(socket);
        Files.deleteIfExists(directory);
    }

    /** The child: connects, says so, and holds the connections until its standard input ends. */
    private static void hold(Path socket, int count) throws IOException {
        List<SocketChannel> channels = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
            channel.connect(UnixDomainSocketAddress.of(socket));
            channels.add(channel);
        }
        System.out.println("connected");
        System.out.flush();
        while (System.in.read() != -1) {
            // hold until the parent closes its end of the pipe
        }
        for (SocketChannel channel : channels) {
            channel.close();
        }
    }

    /** Waits until the process's thread count has not changed for a second: every reader is in its wait. */
    private static void awaitSteadyThreadCount() throws Exception {
        long last = -1;
        long steadySince = System.nanoTime();
        long giveUp = System.nanoTime() + 120_000_000_000L;
        while (System.nanoTime() < giveUp) {
            long now = Figures.status("Threads:");
            if (now != last) {
                last = now;
                steadySince = System.nanoTime();
            } else if (System.nanoTime() - steadySince > 1_000_000_000L) {
                return;
            }
            Thread.sleep(100);
        }
    }

    /** The process's threads, resident memory and heap, and every process's kernel stacks, after a collection. */
    private record Figures(long threads, long rssKib, long heapBytes, long kernelStackKib) {
        static Figures now() throws Exception {
            for (int i = 0; i < 3; i++) {
                System.gc();
                Thread.sleep(200);
            }
            Runtime runtime = Runtime.getRuntime();
            return new Figures(status("Threads:"), status("VmRSS:"), runtime.totalMemory() - runtime.freeMemory(),
                    field(Path.of("/proc/meminfo"), "KernelStack:"));
        }

        static long status(String key) throws IOException {
            return field(Path.of("/proc/self/status"), key);
        }

        static long field(Path file, String key) throws IOException {
            for (String line : Files.readAllLines(file)) {
                if (line.startsWith(key)) {
                    return Long.parseLong(line.substring(key.length()).trim().split("\\s+")[0]);
                }
            }
            throw new IllegalStateException("no " + key + " in " + file);
        }
    }
}
