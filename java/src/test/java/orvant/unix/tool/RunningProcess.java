package orvant.unix.tool;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/**
 * A process with its output collected as it comes, so that its pipes never
 * fill, and bounded waits on what it prints. Closing it kills it.
 */
final class RunningProcess implements AutoCloseable {
    /** The longest any one wait lasts: far above what a healthy run needs. */
    static final long WAIT_MILLIS = 20_000;

    private final List<String> command;
    private final Process process;
    private final ByteArrayOutputStream stdout = new ByteArrayOutputStream();
    private final ByteArrayOutputStream stderr = new ByteArrayOutputStream();
    private final Thread stdoutReader;
    private final Thread stderrReader;

    private RunningProcess(ProcessBuilder builder) throws IOException {
        this.command = builder.command();
        this.process = builder.start();
        this.stdoutReader = collect(process.getInputStream(), stdout);
        this.stderrReader = collect(process.getErrorStream(), stderr);
    }

    /** Starts the builder's command; its standard output and error are collected here whatever it says. */
    static RunningProcess start(ProcessBuilder builder) throws IOException {
        return new RunningProcess(builder.redirectOutput(ProcessBuilder.Redirect.PIPE)
                .redirectError(ProcessBuilder.Redirect.PIPE));
    }

    static RunningProcess start(List<String> command) throws IOException {
        return new RunningProcess(new ProcessBuilder(command));
    }

    static RunningProcess start(String... command) throws IOException {
        return start(List.of(command));
    }

    /** The command, run with standard input closed: descriptor 0 is not open when it starts. */
    static List<String> withStdinClosed(List<String> command) {
        List<String> wrapped = new ArrayList<>(List.of("sh", "-c", "exec \"$@\" <&-", "sh"));
        wrapped.addAll(command);
        return wrapped;
    }

    /**
     * The command, run with SIGINT at its default action. A shell runs a
     * background job with SIGINT ignored, and its children inherit that, so a
     * test run started that way would otherwise send SIGINT in vain.
     */
    static List<String> withDefaultSigint(List<String> command) {
        List<String> wrapped = new ArrayList<>(List.of("python3", "-c",
                "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])"));
        wrapped.addAll(command);
        return wrapped;
    }

    /**
     * The command that runs the tool from the compiled classes, on the class
     * path or, with {@code modulePath}, as the module. Under the JNI-checking
     * run the child gets the same checks and logs, which the scan then reads.
     */
    static List<String> tarvel(boolean modulePath, String... args) {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        String jvmArgs = System.getProperty("tarvel.test.childJvmArgs", "").trim();
        if (!jvmArgs.isEmpty()) {
            command.addAll(Arrays.asList(jvmArgs.split("\\s+")));
        }
        String classes = classesDirectory().toString();
        // Else JDK 24 and later warn as the library loads.
        command.add("--enable-native-access=" + (modulePath ? "orvant.unix" : "ALL-UNNAMED"));
        if (modulePath) {
            command.addAll(List.of("--module-path", classes, "--module", "orvant.unix/orvant.unix.tool.Tarvel"));
        } else {
            command.addAll(List.of("-cp", classes, "orvant.unix.tool.Tarvel"));
        }
        command.addAll(Arrays.asList(args));
        return command;
    }

    static RunningProcess tarvel(String... args) throws IOException {
        return start(tarvel(false, args));
    }

    static Path classesDirectory() {
        try {
            return Path.of(Tarvel.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (java.net.URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }

    long pid() {
        return process.pid();
    }

    /** Writes to the process's standard input. */
    void send(byte[] data) throws IOException {
        OutputStream in = process.getOutputStream();
        in.write(data);
        in.flush();
    }

    void send(String text) throws IOException {
        send(text.getBytes(StandardCharsets.UTF_8));
    }

    /** Closes the process's standard input: it reads end of file. */
    void endInput() throws IOException {
        process.getOutputStream().close();
    }

    /** Waits until standard error holds {@code fragment}; returns all of standard error. */
    String awaitStderr(String fragment) throws InterruptedException {
        return new String(await(stderr, b -> new String(b, StandardCharsets.UTF_8).contains(fragment),
                "standard error to contain \"" + fragment + "\""), StandardCharsets.UTF_8);
    }

    /** Waits until standard output holds {@code fragment}; returns all of standard output. */
    String awaitStdout(String fragment) throws InterruptedException {
        return new String(await(stdout, b -> new String(b, StandardCharsets.UTF_8).contains(fragment),
                "standard output to contain \"" + fragment + "\""), StandardCharsets.UTF_8);
    }

    /** Waits for the process to end and for its output to be read; returns the exit status. */
    int awaitExit() throws InterruptedException {
        if (!process.waitFor(WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
            fail("still running after " + WAIT_MILLIS + " ms: " + describe());
        }
        stdoutReader.join(WAIT_MILLIS);
        stderrReader.join(WAIT_MILLIS);
        return process.exitValue();
    }

    byte[] stdout() {
        synchronized (stdout) {
            return stdout.toByteArray();
        }
    }

    String stdoutText() {
        return new String(stdout(), StandardCharsets.UTF_8);
    }

    String stderrText() {
        synchronized (stderr) {
            return stderr.toString(StandardCharsets.UTF_8);
        }
    }

    /** Sends SIGTERM. */
    void terminate() {
        process.destroy();
    }

    /** Sends the signal, named as kill(1) names it: INT, TERM... */
    void signal(String name) throws IOException, InterruptedException {
        Process kill = new ProcessBuilder("kill", "-s", name, Long.toString(process.pid())).inheritIO().start();
        if (kill.waitFor() != 0) {
            fail("kill -s " + name + " " + process.pid() + " failed: " + describe());
        }
    }

    String describe() {
        return command + "\n--- stdout:\n" + stdoutText() + "\n--- stderr:\n" + stderrText();
    }

    @Override
    public void close() throws InterruptedException {
        process.destroyForcibly();
        process.waitFor(WAIT_MILLIS, TimeUnit.MILLISECONDS);
    }

    /** Skips the test, with the reason, when {@code program} is not on the PATH. */
    static void assumeInstalled(String program) {
        boolean found = Arrays.stream(System.getenv().getOrDefault("PATH", "").split(":"))
                .anyMatch(dir -> !dir.isEmpty() && Files.isExecutable(Path.of(dir, program)));
        org.junit.jupiter.api.Assumptions.assumeTrue(found,
                program + " is not installed (on the PATH): the tests against it are skipped; .ci/run installs it");
    }

    private byte[] await(ByteArrayOutputStream buffer, Predicate<byte[]> done, String what)
            throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
        synchronized (buffer) {
            while (true) {
                byte[] now = buffer.toByteArray();
                if (done.test(now)) {
                    return now;
                }
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (left <= 0 || !process.isAlive() && readerDone(buffer)) {
                    fail("waited for " + what + ": " + describe());
                }
                buffer.wait(Math.max(1, Math.min(left, 100)));
            }
        }
    }

    private boolean readerDone(ByteArrayOutputStream buffer) {
        return !(buffer == stdout ? stdoutReader : stderrReader).isAlive();
    }

    private static Thread collect(InputStream from, ByteArrayOutputStream into) {
        Thread reader = new Thread(() -> {
            byte[] chunk = new byte[8192];
            try {
                for (int n; (n = from.read(chunk)) != -1; ) {
                    synchronized (into) {
                        into.write(chunk, 0, n);
                        into.notifyAll();
                    }
                }
            } catch (IOException ignored) {
                // the process is gone; what came is kept
            }
        }, "collect");
        reader.setDaemon(true);
        reader.start();
        return reader;
    }
}
