package orvant.unix;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;

/** What the fixtures that run a real server (PostgreSQL, nginx, Redis) share: commands, waits, stopping, cleaning up. */
final class ServerProcesses {
    private static final long COMMAND_SECONDS = 60;

    private ServerProcesses() {
    }

    /** The program {@code name} in {@code firstDirectory} or else on the PATH. */
    static Optional<Path> executable(String name, String firstDirectory) {
        return Stream.concat(Stream.of(firstDirectory), Stream.of(System.getenv().getOrDefault("PATH", "").split(":")))
                .filter(dir -> !dir.isEmpty())
                .map(dir -> Paths.get(dir, name))
                .filter(Files::isExecutable)
                .findFirst();
    }

    /** The program {@code name}, as {@link #executable} finds it; skips the calling test, saying how to install it, where it is missing. */
    static Path assumeInstalled(String name, String firstDirectory, String aptPackage) {
        Optional<Path> program = executable(name, firstDirectory);
        assumeTrue(program.isPresent(), name + " is not installed: no " + name + " in " + firstDirectory
                + " or on the PATH (apt-get install " + aptPackage + "; .ci/run installs it)");
        return program.get();
    }

    /** True once a server listens on the socket file: a connect succeeds (and is closed at once). */
    static boolean accepts(Path socket) {
        try (UnixSocket probe = UnixSocket.connect(UnixSocketAddress.path(socket))) {
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    static boolean isRoot() {
        return "root".equals(System.getProperty("user.name"));
    }

    /** Runs a command to its end in {@code directory}; its output goes to {@code log}, and into the exception if it fails. */
    static void run(List<String> command, Path directory, Path log) throws IOException, InterruptedException {
        Process process = builder(command, directory, log).start();
        if (!process.waitFor(COMMAND_SECONDS, TimeUnit.SECONDS)) {
            process.destroyForcibly().waitFor();
            throw new IOException(String.join(" ", command) + " did not end within " + COMMAND_SECONDS + " s:\n" + tail(log));
        }
        if (process.exitValue() != 0) {
            throw new IOException(String.join(" ", command) + " exited with " + process.exitValue() + ":\n" + tail(log));
        }
    }

    /** Starts a long-running command in {@code directory}, its output to {@code log}. */
    static Process start(List<String> command, Path directory, Path log) throws IOException {
        return builder(command, directory, log).start();
    }

    /**
     * The servers are not under test: a sanitizer runtime that the test VM
     * preloads (the sanitized suite's LD_PRELOAD) stays out of them.
     */
    static ProcessBuilder builder(List<String> command, Path directory, Path log) {
        ProcessBuilder builder = new ProcessBuilder(command).directory(directory.toFile())
                .redirectErrorStream(true).redirectOutput(log.toFile());
        builder.environment().remove("LD_PRELOAD");
        return builder;
    }

    /** Waits until {@code ready} holds; fails with the server's log if the process ends or the time passes first. */
    static void awaitReady(Process process, BooleanSupplier ready, Path log, String what) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(COMMAND_SECONDS);
        while (!ready.getAsBoolean()) {
            if (!process.isAlive()) {
                throw new IOException(what + " ended with " + process.exitValue() + " before it was ready:\n" + tail(log));
            }
            if (System.nanoTime() > deadline) {
                throw new IOException(what + " was not ready within " + COMMAND_SECONDS + " s:\n" + tail(log));
            }
            Thread.sleep(20);
        }
    }

    /**
     * Sends {@code signal} to the process {@code pid} and waits for {@code
     * process} (the one started, which ends with it) to end. Nothing is sent
     * once that has ended: the number may be another process's by now.
     */
    static void stop(long pid, String signal, Process process) throws IOException, InterruptedException {
        if (!process.isAlive()) {
            return;
        }
        signal(pid, signal);
        if (!process.waitFor(COMMAND_SECONDS, TimeUnit.SECONDS)) {
            signal(pid, "KILL");
            process.destroyForcibly().waitFor();
            throw new IOException("pid " + pid + " did not end on SIG" + signal + " within " + COMMAND_SECONDS + " s");
        }
    }

    private static void signal(long pid, String signal) throws IOException, InterruptedException {
        ProcessBuilder kill = new ProcessBuilder("kill", "-s", signal, Long.toString(pid)).inheritIO();
        kill.environment().remove("LD_PRELOAD");
        kill.start().waitFor();
    }

    static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root)) {
            return;
        }
        List<Path> all = new ArrayList<>();
        try (Stream<Path> walk = Files.walk(root)) {
            walk.sorted(Comparator.reverseOrder()).forEach(all::add);
        }
        for (Path path : all) {
            Files.deleteIfExists(path);
        }
    }

    /** The last lines of a log, for a failure message. */
    static String tail(Path log) {
        try {
            List<String> lines = new String(Files.readAllBytes(log), StandardCharsets.UTF_8).lines().toList();
            return String.join("\n", lines.subList(Math.max(0, lines.size() - 30), lines.size()));
        } catch (IOException e) {
            return "(no log: " + e.getMessage() + ")";
        }
    }
}
