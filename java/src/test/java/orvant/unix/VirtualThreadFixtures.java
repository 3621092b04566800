package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;

/**
 * Virtual threads for tests and benchmarks that are compiled for JDK 17:
 * made through reflection, and skipped on a JDK without them. Also what the
 * tests of virtual threads share: waiting until threads park, a ping-pong that must
 * get through, and the JFR events of a virtual thread pinned to its carrier.
 */
public final class VirtualThreadFixtures {
    /** How long a step may take before the test calls it a hang; no measure of speed. */
    public static final Duration HANG = Duration.ofMinutes(2);
    public static final String PINNED_EVENT = "jdk.VirtualThreadPinned";
    /** The names of the platform threads that make connects for virtual threads start so. */
    public static final String CONNECT_THREADS = "tarvel-connect-";

    private static final ThreadFactory FACTORY = factory();

    private VirtualThreadFixtures() {
    }

    public interface Task {
        void run() throws Exception;
    }

    /** Skips the test on a JDK without virtual threads. */
    public static void assumeVirtualThreads() {
        assumeTrue(FACTORY != null, "virtual threads need JDK 21 or later; this is " + Runtime.version());
    }

    public static int javaFeature() {
        return Runtime.version().feature();
    }

    /** A started virtual thread; what the task throws completes {@code outcome} (null when it returns). */
    public static Thread start(String name, CompletableFuture<Throwable> outcome, Task task) {
        Thread thread = FACTORY.newThread(() -> {
            try {
                task.run();
                outcome.complete(null);
            } catch (Throwable e) {
                outcome.complete(e);
            }
        });
        thread.setName(name);
        thread.start();
        return thread;
    }

    /** A started virtual thread whose failure nobody collects. */
    public static Thread start(String name, Task task) {
        return start(name, new CompletableFuture<>(), task);
    }

    /**
     * A started daemon thread of the kind that {@code kind} names, "virtual"
     * or "platform" (a benchmark's parameter); a JDK without virtual threads
     * refuses "virtual".
     */
    public static Thread startOfKind(String kind, String name, Runnable task) {
        Thread thread;
        switch (kind) {
            case "virtual" -> {
                if (FACTORY == null) {
                    throw new IllegalStateException("virtual threads need JDK 21 or later; this is " + Runtime.version());
                }
                thread = FACTORY.newThread(task);  // always a daemon
            }
            case "platform" -> {
                thread = new Thread(task);
                thread.setDaemon(true);
            }
            default -> throw new IllegalArgumentException("no thread kind " + kind);
        }
        thread.setName(name);
        thread.start();
        return thread;
    }

    public static ExecutorService perTaskExecutor() {
        try {
            return (ExecutorService) java.util.concurrent.Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(e);
        }
    }

    public static boolean isVirtual(Thread thread) {
        try {
            return (boolean) Thread.class.getMethod("isVirtual").invoke(thread);
        } catch (NoSuchMethodException e) {
            return false;
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(e);
        }
    }

    /** Waits until every thread has parked (or ended): each is then inside its call, waiting. */
    public static void awaitParked(Collection<Thread> threads) throws InterruptedException {
        long deadline = System.nanoTime() + HANG.toNanos();
        List<Thread> left = new ArrayList<>(threads);
        while (!left.isEmpty()) {
            left.removeIf(t -> t.getState() == Thread.State.WAITING || t.getState() == Thread.State.TIMED_WAITING
                    || t.getState() == Thread.State.TERMINATED);
            if (left.isEmpty()) {
                return;
            }
            if (System.nanoTime() > deadline) {
                fail(left.size() + " threads never parked, such as " + left.get(0) + " in " + left.get(0).getState());
            }
            Thread.sleep(20);
        }
    }

    /** Waits for every outcome; fails if one does not come. */
    public static List<Throwable> outcomes(List<CompletableFuture<Throwable>> outcomes) throws Exception {
        List<Throwable> all = new ArrayList<>();
        long deadline = System.nanoTime() + HANG.toNanos();
        for (CompletableFuture<Throwable> outcome : outcomes) {
            try {
                all.add(outcome.get(Math.max(1, deadline - System.nanoTime()), TimeUnit.NANOSECONDS));
            } catch (TimeoutException e) {
                fail((outcomes.size() - all.size()) + " of " + outcomes.size() + " calls never ended");
            }
        }
        return all;
    }

    /**
     * Round trips of one byte on a fresh connection, both ends on virtual
     * threads: they need carriers, so they get through only if the calls
     * that wait meanwhile hold none.
     */
    public static void pingPong(int roundTrips, String during) throws Exception {
        try (TestSupport.Connection c = TestSupport.Connection.open()) {
            CompletableFuture<Throwable> echo = new CompletableFuture<>();
            start("echo", echo, () -> {
                var in = c.peer().getInputStream();
                var out = c.peer().getOutputStream();
                for (int b; (b = in.read()) != -1; ) {
                    out.write(b);
                }
            });
            CompletableFuture<Throwable> client = new CompletableFuture<>();
            start("ping", client, () -> {
                var in = c.client().getInputStream();
                var out = c.client().getOutputStream();
                for (int i = 0; i < roundTrips; i++) {
                    out.write(i);
                    assertEquals(i & 0xFF, in.read(), "echo of round trip " + i);
                }
            });
            try {
                Throwable failure = client.get(HANG.toMillis(), TimeUnit.MILLISECONDS);
                if (failure != null) {
                    throw new AssertionError("the ping-pong failed " + during, failure);
                }
            } catch (TimeoutException e) {
                fail("the ping-pong made no progress in " + HANG + " " + during);
            }
            c.client().close();
            assertEquals(null, echo.get(HANG.toMillis(), TimeUnit.MILLISECONDS), "the echo ended otherwise");
        }
    }

    /** The platform threads of the library's connect pool that are making a connect now (not idle). */
    public static int busyConnectThreads() {
        int busy = 0;
        for (java.util.Map.Entry<Thread, StackTraceElement[]> thread : Thread.getAllStackTraces().entrySet()) {
            if (thread.getKey().getName().startsWith(CONNECT_THREADS)) {
                for (StackTraceElement frame : thread.getValue()) {
                    if (frame.getClassName().endsWith("Connects$Job") && frame.getMethodName().equals("run")) {
                        busy++;
                        break;
                    }
                }
            }
        }
        return busy;
    }

    /** The platform threads of the library's connect pool that are alive now. */
    public static int connectThreads() {
        return (int) Thread.getAllStackTraces().keySet().stream().filter(t -> t.getName().startsWith(CONNECT_THREADS)).count();
    }

    /** Waits until the connect pool's idle threads have ended (5 s without work); fails if they stay. */
    public static void awaitNoConnectThreads() throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5 + 30);
        while (connectThreads() > 0) {
            if (System.nanoTime() > deadline) {
                fail(connectThreads() + " connect threads still alive long after their keep-alive");
            }
            Thread.sleep(100);
        }
    }

    /**
     * A JFR recording of every park of a virtual thread pinned to its
     * carrier, however short; {@link #stop} lists them, each with its thread
     * and its stack.
     */
    public static final class PinnedEvents implements AutoCloseable {
        private final Recording recording = new Recording();

        public PinnedEvents() {
            recording.enable(PINNED_EVENT).withThreshold(Duration.ZERO).withStackTrace();
            recording.start();
        }

        /** Stops the recording; the events of threads whose name starts with {@code ignoredPrefix} are left out. */
        public List<String> stop(String ignoredPrefix) throws IOException {
            recording.stop();
            Path file = Files.createTempFile("tarvel-pinned-", ".jfr");
            try {
                recording.dump(file);
                List<String> found = new ArrayList<>();
                for (RecordedEvent event : RecordingFile.readAllEvents(file)) {
                    String thread = event.getThread() == null ? "?" : event.getThread().getJavaName();
                    if (event.getEventType().getName().equals(PINNED_EVENT)
                            && (ignoredPrefix == null || thread == null || !thread.startsWith(ignoredPrefix))) {
                        found.add(thread + ": " + event);
                    }
                }
                return found;
            } finally {
                Files.deleteIfExists(file);
            }
        }

        @Override
        public void close() {
            recording.close();
        }
    }

    private static ThreadFactory factory() {
        try {
            Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
            Method factory = Class.forName("java.lang.Thread$Builder").getMethod("factory");
            return (ThreadFactory) factory.invoke(builder);
        } catch (NoSuchMethodException e) {
            return null;
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(e);
        }
    }
}
