package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.net.SocketException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

import orvant.unix.TestSupport.Connection;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * An idle read on a platform thread waits in the kernel until bytes come or
 * the socket closes, and never wakes meanwhile: the kernel counts the
 * thread's voluntary context switches (one each time it went to sleep), and
 * over a few seconds of waiting there is at most the one of the wait itself.
 * A read that woke to look around, in slices or turns, would show one for
 * each.
 */
class IdleReaderTest {
    private static final AtomicInteger NAMES = new AtomicInteger();
    private static final long IDLE_MILLIS = 2_500;

    @ParameterizedTest(name = "read timeout {0} ms")
    @ValueSource(ints = {0, 600_000})
    void anIdlePlatformReaderSleepsUntilItsSocketCloses(int timeoutMillis) throws Exception {
        try (Connection c = Connection.open()) {
            c.peer().setSoTimeout(timeoutMillis);
            CompletableFuture<Throwable> outcome = new CompletableFuture<>();
            // The kernel keeps the first 15 bytes of the name the JVM gives the thread.
            String name = "idle-" + NAMES.incrementAndGet();
            Thread reader = new Thread(() -> {
                try {
                    outcome.complete(new AssertionError("read returned " + c.peer().getInputStream().read()));
                } catch (Throwable e) {
                    outcome.complete(e);
                }
            }, name);
            reader.start();
            Path task = awaitTaskAsleep(name);
            long before = voluntarySwitches(task);
            Thread.sleep(IDLE_MILLIS);
            long woken = voluntarySwitches(task) - before;
            c.peer().close();
            Throwable ended = outcome.get(VirtualThreadFixtures.HANG.toMillis(), TimeUnit.MILLISECONDS);
            assertEquals(Descriptor.CLOSED, assertInstanceOf(SocketException.class, ended).getMessage());
            assertTrue(woken <= 1, "the idle reader woke " + woken + " times in " + IDLE_MILLIS + " ms");
        }
    }

    /** The kernel's task of the thread named {@code name}, once it sleeps (state S). */
    private static Path awaitTaskAsleep(String name) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + VirtualThreadFixtures.HANG.toNanos();
        while (true) {
            try (Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
                List<Path> named = tasks.filter(task -> name.equals(read(task.resolve("comm")).trim())).toList();
                assumeTrue(!named.isEmpty() || System.nanoTime() < deadline, "this JVM names no kernel task " + name);
                if (named.size() == 1 && read(named.get(0).resolve("stat")).replaceFirst("^.*\\) ", "").startsWith("S")) {
                    Thread.sleep(100);  // asleep in the read's own wait, not on the way to it
                    return named.get(0);
                }
            }
            Thread.sleep(10);
        }
    }

    private static long voluntarySwitches(Path task) {
        for (String line : read(task.resolve("status")).split("\n")) {
            if (line.startsWith("voluntary_ctxt_switches:")) {
                return Long.parseLong(line.substring(line.indexOf(':') + 1).trim());
            }
        }
        throw new AssertionError("no voluntary_ctxt_switches in " + task + "/status");
    }

    private static String read(Path file) {
        try {
            return new String(Files.readAllBytes(file), java.nio.charset.StandardCharsets.US_ASCII);
        } catch (IOException e) {
            return "";  // the task has ended
        }
    }
}
