package orvant.unix.reliability;

import static orvant.unix.TestSupport.ECONNRESET;
import static orvant.unix.TestSupport.EMFILE;
import static orvant.unix.TestSupport.EPIPE;

import java.io.DataInputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.SocketTimeoutException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.zip.CRC32C;
import javax.management.ObjectName;
import orvant.unix.Credentials;
import orvant.unix.CredentialsMessage;
import orvant.unix.TestSupport;
import orvant.unix.UnixIOException;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;
import orvant.unix.VirtualThreadFixtures;

/** The programs that the fault and leak tests run in a child JVM; each prints what it saw. */
public final class ChildPrograms {
    private ChildPrograms() {
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "transfers" -> transfers(Integer.parseInt(args[1]));
            case "out-of-descriptors" -> outOfDescriptors();
            case "write-until-killed" -> writeUntilKilled(UnixSocketAddress.parse(args[1]));
            case "write-to-vanished-peer" -> writeToVanishedPeer();
            case "cycles" -> cycles(Integer.parseInt(args[1]), Path.of(args[2]));
            case "loaded-libraries" -> loadedLibraries();
            case "peer-credentials-overtaken-by-close" -> peerCredentialsOvertakenByClose();
            case "idle-virtual-readers" -> idleVirtualReaders(Integer.parseInt(args[1]));
            case "out-of-threads" -> outOfThreads();
            case "connections-in-a-small-heap" -> connectionsInASmallHeap(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    /**
     * Idle readers on virtual threads under a thread limit: a poller waits
     * for them all, each gets its byte, and the program goes on (a ping-pong
     * on platform threads). One that cannot start (a thread the limit refuses)
     * counts as refused, with the IOException that says why.
     */
    private static void idleVirtualReaders(int readers) throws Exception {
        orvant.unix.VirtualThreadFixtures.assumeVirtualThreads();
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("idle-readers"))) {
            List<UnixSocket> clients = new ArrayList<>();
            List<java.util.concurrent.CompletableFuture<Throwable>> outcomes = new ArrayList<>();
            List<Thread> threads = new ArrayList<>();
            for (int i = 0; i < readers; i++) {
                clients.add(UnixSocket.connect(server.address()));
                UnixSocket peer = server.accept();
                java.util.concurrent.CompletableFuture<Throwable> outcome = new java.util.concurrent.CompletableFuture<>();
                outcomes.add(outcome);
                threads.add(orvant.unix.VirtualThreadFixtures.start("reader", outcome, () -> {
                    if (peer.getInputStream().read() != 1) {
                        throw new AssertionError("not the byte sent");
                    }
                }));
            }
            orvant.unix.VirtualThreadFixtures.awaitParked(threads);
            int refused = 0;
            int otherFailures = 0;
            String reason = "";
            for (java.util.concurrent.CompletableFuture<Throwable> outcome : outcomes) {
                if (outcome.isDone()) {
                    Throwable failure = outcome.get();
                    if (failure instanceof IOException && failure.getMessage().contains("cannot start a thread")) {
                        refused++;
                        reason = failure.getMessage();
                    } else {
                        otherFailures++;
                        failure.printStackTrace();
                    }
                }
            }
            System.out.println("refused because: " + reason);
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                for (int i = 0; i < 100; i++) {
                    client.getOutputStream().write(i);
                    peer.getOutputStream().write(peer.getInputStream().read());
                    if (client.getInputStream().read() != i) {
                        throw new AssertionError("ping-pong");
                    }
                }
            }
            int served = 0;
            for (int i = 0; i < readers; i++) {
                if (!outcomes.get(i).isDone()) {
                    clients.get(i).getOutputStream().write(1);
                }
            }
            for (java.util.concurrent.CompletableFuture<Throwable> outcome : outcomes) {
                Throwable failure = outcome.get(2, java.util.concurrent.TimeUnit.MINUTES);
                if (failure == null) {
                    served++;
                }
            }
            System.out.println("idle-readers readers=" + readers + " served=" + served + " refused=" + refused
                    + " other=" + otherFailures + " pingpong=ok");
        }
    }

    /**
     * Connections that each made one 64 KiB write and read at both ends, all
     * kept open: what they keep between calls must fit a small heap.
     */
    private static void connectionsInASmallHeap(int connections, int transferBytes) throws Exception {
        byte[] message = new byte[transferBytes];
        new Random(3).nextBytes(message);
        List<UnixSocket> open = new ArrayList<>();
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("small-heap"))) {
            for (int i = 0; i < connections; i++) {
                UnixSocket client = UnixSocket.connect(server.address());
                UnixSocket peer = server.accept();
                open.add(client);
                open.add(peer);
                client.getOutputStream().write(message);
                byte[] got = peer.getInputStream().readNBytes(transferBytes);
                peer.getOutputStream().write(got);
                if (!java.util.Arrays.equals(message, client.getInputStream().readNBytes(transferBytes))) {
                    throw new AssertionError("connection " + i + " changed the bytes");
                }
            }
            System.gc();
            long used = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
            System.out.println("small-heap connections=" + connections + " open=" + open.size() + " heapKiB=" + used / 1024);
        } finally {
            for (UnixSocket socket : open) {
                socket.close();
            }
        }
    }

    private static UnixSocketAddress freshName(String what) {
        return UnixSocketAddress.abstractName("tarvel-" + what + "-" + ProcessHandle.current().pid() + "-" + System.nanoTime());
    }

    /**
     * Connections that use every blocking call (accept, connect, reads with and
     * without a timeout, writes, credentials both ways), each byte checksummed.
     */
    private static void transfers(int connections) throws Exception {
        Random random = new Random(7);
        long bytes = 0;
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("transfers"))) {
            for (int i = 0; i < connections; i++) {
                try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                    byte[] message = new byte[random.nextInt(300_000)];
                    random.nextBytes(message);
                    Thread writer = new Thread(() -> {
                        try {
                            client.getOutputStream().write(message);
                            client.sendCredentials((byte) -7);
                        } catch (IOException e) {
                            throw new AssertionError(e);
                        }
                    });
                    writer.start();
                    if (i % 2 == 0) {
                        peer.setSoTimeout(60_000);
                    }
                    byte[] received = new byte[message.length];
                    new DataInputStream(peer.getInputStream()).readFully(received);
                    peer.setPassCredentials(true);
                    CredentialsMessage credentials = peer.receiveCredentials();
                    writer.join();
                    CRC32C sent = new CRC32C();
                    sent.update(message);
                    CRC32C got = new CRC32C();
                    got.update(received);
                    Optional<Credentials> who = credentials.credentials();
                    if (sent.getValue() != got.getValue() || credentials.data() != -7 || who.isEmpty()
                            || who.get().pid() != ProcessHandle.current().pid()) {
                        throw new AssertionError("connection " + i + " delivered other bytes or credentials: " + credentials);
                    }
                    peer.getOutputStream().write(received, 0, Math.min(received.length, 1000));
                    client.setSoTimeout(60_000);
                    new DataInputStream(client.getInputStream()).readFully(new byte[Math.min(received.length, 1000)]);
                    bytes += message.length;
                }
            }
            // a read whose timeout passes, with its wait cut short now and then
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                peer.setSoTimeout(200);
                try {
                    peer.getInputStream().read();
                    throw new AssertionError("a read with nothing to read returned");
                } catch (SocketTimeoutException expected) {
                    // the timeout held
                }
            }
        }
        System.out.println("transfers ok connections=" + connections + " bytes=" + bytes);
    }

    /**
     * A peer-credentials query (three queries in the library, each held open
     * by the preload) while another thread closes the socket and a new
     * connection takes its number: prints what the query gave.
     */
    private static void peerCredentialsOvertakenByClose() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("peercred"));
             UnixSocket client = UnixSocket.connect(server.address());
             UnixSocket peer = server.accept()) {
            java.util.concurrent.atomic.AtomicReference<Object> outcome = new java.util.concurrent.atomic.AtomicReference<>();
            Thread query = new Thread(() -> {
                try {
                    outcome.set(client.peerCredentials());
                } catch (IOException e) {
                    outcome.set(e);
                }
            });
            query.start();
            TestSupport.awaitInNativeMethod(query, "native_getPID");  // inside the first query's pause, however slowly the thread started
            List<Integer> closedNumber = new ArrayList<>(TestSupport.descriptors().keySet());
            client.close();
            List<Integer> open = new ArrayList<>(TestSupport.descriptors().keySet());
            closedNumber.removeAll(open);
            try (UnixSocket taker = UnixSocket.connect(server.address())) {
                List<Integer> taken = new ArrayList<>(TestSupport.descriptors().keySet());
                taken.removeAll(open);
                query.join();
                server.accept().close();
                System.out.println("number-reused=" + (closedNumber.size() == 1 && taken.equals(closedNumber))
                        + " outcome=" + outcome.get().toString().replace(' ', '_'));
            }
        }
    }

    /** Loads the library and prints the file of every mapped libtarvel and sanitizer runtime. */
    private static void loadedLibraries() throws IOException {
        UnixServerSocket.bind(freshName("loaded")).close();
        java.nio.file.Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .map(line -> line.substring(line.lastIndexOf(' ') + 1))
                .filter(file -> file.contains("libtarvel") || file.contains("libasan") || file.contains("libubsan"))
                .distinct()
                .forEach(file -> System.out.println("loaded " + file));
    }

    /** Opens connections until the process has no descriptor left, then frees some and goes on. */
    private static void outOfDescriptors() throws Exception {
        List<UnixSocket> open = new ArrayList<>();
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("emfile"))) {
            // Every class this needs is loaded now: with no descriptor left no class file can be opened.
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                peer.getOutputStream().write(42);
                virtualThreadRead(client, null);  // a read that finds its byte: no wait, no pollers yet
            }
            loadPollerClasses();
            UnixIOException failure = null;
            String failedCall = null;
            while (failure == null) {
                try {
                    failedCall = "connect";
                    open.add(UnixSocket.connect(server.address()));
                    failedCall = "accept";
                    open.add(server.accept());
                } catch (UnixIOException e) {
                    failure = e;
                }
            }
            String bindFailure;
            try {
                UnixServerSocket.bind(freshName("emfile-bind")).close();
                bindFailure = "none";
            } catch (UnixIOException e) {
                bindFailure = e.errno() + ":" + e.getMessage();
            }
            System.out.println("out of descriptors: open-sockets=" + open.size() + " call=" + failedCall + " errno="
                    + failure.errno() + " message=" + failure.getMessage().replace(' ', '_') + " bind=" + bindFailure.replace(' ', '_'));
            if (failure.errno() != EMFILE) {
                throw new AssertionError("not EMFILE", failure);
            }
            // Two descriptors free: too few for the pollers, whose start then closes the ones it opened.
            open.remove(open.size() - 1).close();
            open.remove(open.size() - 1).close();
            String waitFailure = virtualThreadRead(open.get(0), null);
            int freeAfterFailedStart = waitFailure.equals("none") ? 2 : descriptorsLeft();
            for (int i = 0; i < 6; i++) {
                open.remove(open.size() - 1).close();
            }
            if (failedCall.equals("accept")) {
                open.add(server.accept());  // the connection that waited in the backlog
            }
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                client.getOutputStream().write(42);
                if (peer.getInputStream().read() != 42) {
                    throw new AssertionError("the byte after recovery did not arrive");
                }
            }
            UnixServerSocket.bind(freshName("emfile-recovered")).close();
            for (UnixSocket socket : open) {
                socket.close();
            }
            open.clear();
            String waitAfterRecovery;
            try (UnixSocket client = UnixSocket.connect(server.address()); UnixSocket peer = server.accept()) {
                waitAfterRecovery = virtualThreadRead(client, peer);
            }
            System.out.println("virtual-thread wait: out-of-descriptors=" + waitFailure + " recovered=" + waitAfterRecovery
                    + " descriptors-free-after-failed-start=" + freeAfterFailedStart);
            System.out.println("recovered ok");
        } finally {
            for (UnixSocket socket : open) {
                socket.close();
            }
        }
    }

    /**
     * Starts threads until the process may have no more (its pids cgroup),
     * then lets a virtual thread wait, which starts the pollers; then ends
     * those threads and lets another wait.
     */
    private static void outOfThreads() throws Exception {
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("out-of-threads"));
                UnixSocket client = UnixSocket.connect(server.address());
                UnixSocket peer = server.accept()) {
            peer.getOutputStream().write(42);
            virtualThreadRead(client, null);  // the scheduler has its carriers now; no wait, no pollers yet
            loadPollerClasses();  // a virtual thread that reads a class file may need one more carrier
            CountDownLatch end = new CountDownLatch(1);
            List<Thread> blockers = new ArrayList<>();
            try {
                while (true) {
                    Thread blocker = new Thread(() -> awaitUninterruptibly(end), "blocker-" + blockers.size());
                    blocker.setDaemon(true);
                    blocker.start();
                    blockers.add(blocker);
                }
            } catch (OutOfMemoryError e) {
                System.out.println("out of threads after " + blockers.size() + ": " + e.getMessage().replace(' ', '_'));
            }
            long descriptorsBefore = openDescriptors();
            String waitFailure = virtualThreadRead(client, null);
            long descriptorsAfter = openDescriptors();
            end.countDown();
            for (Thread blocker : blockers) {
                blocker.join();
            }
            String waitAfterRecovery = virtualThreadRead(client, peer);
            System.out.println("virtual-thread wait: out-of-threads=" + waitFailure + " recovered=" + waitAfterRecovery
                    + " descriptors-left-open=" + (descriptorsAfter - descriptorsBefore));
        }
    }

    private static void awaitUninterruptibly(CountDownLatch latch) {
        while (true) {
            try {
                latch.await();
                return;
            } catch (InterruptedException e) {
                // only the latch ends a blocker
            }
        }
    }

    private static long openDescriptors() throws IOException {
        try (java.util.stream.Stream<Path> descriptors = java.nio.file.Files.list(Path.of("/proc/self/fd"))) {
            return descriptors.count();
        }
    }

    /** Loads the classes of the pollers' start, which then needs no class file. */
    private static void loadPollerClasses() throws ClassNotFoundException {
        for (String pollers : new String[] {"Poller", "Poller$Pollers", "Poller$Started", "Poller$Registrations", "Libc$EpollEvents"}) {
            Class.forName("orvant.unix." + pollers, false, ChildPrograms.class.getClassLoader());
        }
    }

    /** How many descriptors the process can still open: servers are bound until EMFILE, then closed. */
    private static int descriptorsLeft() throws IOException {
        List<UnixServerSocket> servers = new ArrayList<>();
        try {
            while (true) {
                servers.add(UnixServerSocket.bind(freshName("emfile-left")));
            }
        } catch (UnixIOException e) {
            if (e.errno() != EMFILE) {
                throw e;
            }
        } finally {
            for (UnixServerSocket server : servers) {
                server.close();
            }
        }
        return servers.size();
    }

    /**
     * A read on a virtual thread that has to wait, which on its first wait
     * starts the pollers: what it read, the errno it failed with,
     * "threads-refused" when no thread could be started for the wait, or
     * "failed:" and what else it threw; "none" on a JDK without virtual
     * threads. {@code peer}, if any, sends the byte once the reader waits.
     */
    private static String virtualThreadRead(UnixSocket socket, UnixSocket peer) throws Exception {
        if (VirtualThreadFixtures.javaFeature() < 21) {
            return "none";
        }
        CompletableFuture<String> outcome = new CompletableFuture<>();
        Thread reader = VirtualThreadFixtures.start("waiting-reader", () -> {
            try {
                outcome.complete("read:" + socket.getInputStream().read());
            } catch (UnixIOException e) {
                outcome.complete("errno:" + e.errno());
            } catch (IOException e) {
                outcome.complete(e.getMessage().startsWith("cannot start a thread") ? "threads-refused" : "failed:" + e);
            } catch (Throwable e) {
                outcome.complete("failed:" + e);
            }
        });
        if (peer != null) {
            VirtualThreadFixtures.awaitParked(List.of(reader));
            peer.getOutputStream().write(42);
        }
        return outcome.get(VirtualThreadFixtures.HANG.toMillis(), TimeUnit.MILLISECONDS);
    }

    /** Writes to the address until the parent kills this process. */
    private static void writeUntilKilled(UnixSocketAddress address) throws IOException {
        byte[] chunk = new byte[64 * 1024];
        for (int i = 0; i < chunk.length; i++) {
            chunk[i] = (byte) i;
        }
        try (UnixSocket client = UnixSocket.connect(address)) {
            while (true) {
                client.getOutputStream().write(chunk);
            }
        }
    }

    /** A write to a peer that has gone: EPIPE, and the SIGPIPE that comes with it does not end the VM. */
    private static void writeToVanishedPeer() throws IOException {
        try (UnixServerSocket server = UnixServerSocket.bind(freshName("sigpipe"));
             UnixSocket client = UnixSocket.connect(server.address())) {
            server.accept().close();
            for (int i = 0; i < 3; i++) {
                try {
                    client.getOutputStream().write(new byte[1000]);
                    throw new AssertionError("a write to a closed peer went through");
                } catch (UnixIOException e) {
                    System.out.println("write to a vanished peer: errno=" + e.errno() + " message=" + e.getMessage().replace(' ', '_'));
                    if (e.errno() != EPIPE && e.errno() != ECONNRESET) {
                        throw e;
                    }
                }
            }
        }
        System.out.println("survived SIGPIPE");
    }

    /** Every operation, in its success and failure paths, many times; prints the counts of descriptors and native memory. */
    private static void cycles(int count, Path directory) throws Exception {
        Operations operations = new Operations(directory);
        operations.runAll(2);  // warm up: classes loaded, code compiled
        long mallocBefore = nativeMalloc();
        int descriptorsBefore = TestSupport.openDescriptors();
        int socketsBefore = TestSupport.openSockets();
        long cycles = operations.runAll(count);
        int descriptorsAfter = TestSupport.openDescriptors();
        int socketsAfter = TestSupport.openSockets();
        long mallocAfter = nativeMalloc();
        operations.close();
        System.out.println("cycles: operations=" + operations.names() + " cycles=" + cycles + " descriptors-before="
                + descriptorsBefore + " descriptors-after=" + descriptorsAfter + " sockets-before=" + socketsBefore
                + " sockets-after=" + socketsAfter + " vm-internal-malloc-kb-before=" + mallocBefore + " vm-internal-malloc-kb-after=" + mallocAfter);
    }

    /**
     * The VM's own malloc for internal use, in bytes, from its native memory
     * tracking: the copies that GetByteArrayElements hands out are counted
     * there, so an array never given back shows as growth. (The total malloc
     * moves by tens of MiB with the compiler's arenas and says nothing.)
     */
    private static long nativeMalloc() throws Exception {
        String summary = (String) ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                new Object[] {new String[] {"summary", "scale=KB"}}, new String[] {String[].class.getName()});
        String[] lines = summary.split("\n");
        for (int i = 0; i + 1 < lines.length; i++) {
            if (lines[i].trim().startsWith("-") && lines[i].contains("Internal (")) {
                String counts = lines[i + 1].trim();  // (malloc=211KB #2832) ...
                int start = counts.indexOf("malloc=") + "malloc=".length();
                return Long.parseLong(counts.substring(start, counts.indexOf("KB", start)));
            }
        }
        throw new IllegalStateException("no Internal category in the native memory summary:\n" + summary);
    }

}
