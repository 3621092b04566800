package orvant.unix.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/** The tool's command line and its runtime errors, run in this JVM with captured standard streams. */
class CommandLineTest {
    @TempDir
    Path directory;

    /** What one run printed, and its exit status. */
    record Outcome(int status, String stdout, String stderr) {
    }

    static Outcome run(String... args) {
        ByteArrayOutputStream stdout = new ByteArrayOutputStream();
        ByteArrayOutputStream stderr = new ByteArrayOutputStream();
        int status = Tarvel.run(args, new ByteArrayInputStream(new byte[0]), stdout,
                new PrintStream(stderr, true, StandardCharsets.UTF_8));
        return new Outcome(status, stdout.toString(StandardCharsets.UTF_8), stderr.toString(StandardCharsets.UTF_8));
    }

    static Stream<Arguments> usageErrors() {
        String tooLong = "x".repeat(UnixSocketAddress.MAX_NAME_BYTES + 1);
        return Stream.of(
                Arguments.of(new String[] {}, "no command given"),
                Arguments.of(new String[] {"frobnicate"}, "unknown command 'frobnicate'"),
                Arguments.of(new String[] {"connect"}, "connect needs an ADDRESS"),
                Arguments.of(new String[] {"listen", "--keep"}, "listen needs an ADDRESS"),
                Arguments.of(new String[] {"connect", "--keep", "@a"}, "unknown option '--keep' for connect"),
                Arguments.of(new String[] {"connect", "/a", "--replace-stale"}, "unknown option '--replace-stale' for connect"),
                Arguments.of(new String[] {"listen", "--bogus", "@a"}, "unknown option '--bogus' for listen"),
                Arguments.of(new String[] {"demo", "--creds"}, "unknown option '--creds' for demo"),
                Arguments.of(new String[] {"demo", "@a"}, "demo takes no address"),
                Arguments.of(new String[] {"connect", "@a", "@b"}, "more than one address: '@a' and '@b'"),
                Arguments.of(new String[] {"connect", ""}, "bad address '': an empty path names no file"),
                Arguments.of(new String[] {"listen", "@" + tooLong}, "bad address '@" + tooLong + "': socket name is 108 bytes"),
                Arguments.of(new String[] {"connect", "/" + tooLong}, "bad address '/" + tooLong + "': socket name is 109 bytes"));
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("usageErrors")
    void usageErrorsExitWithTwoAndTheUsage(String[] args, String message) {
        Outcome outcome = run(args);
        assertEquals(Tarvel.USAGE, outcome.status());
        assertTrue(outcome.stderr().startsWith("tarvel: " + message), outcome.stderr());
        assertTrue(outcome.stderr().contains(CommandLine.SYNOPSIS + "Try 'tarvel --help' for more.\n"), outcome.stderr());
        assertEquals("", outcome.stdout());
    }

    @ParameterizedTest
    @ValueSource(strings = {"--help", "-h", "help", "listen --help", "connect @a -h"})
    void helpGoesToStandardOutput(String args) {
        Outcome outcome = run(args.split(" "));
        assertEquals(Tarvel.OK, outcome.status());
        assertEquals(CommandLine.HELP, outcome.stdout());
        assertEquals("", outcome.stderr());
    }

    /** Each failure names the address and gives the system's text for the error. */
    @Test
    void runtimeErrorsExitWithOneAndNameTheAddress() throws Exception {
        String live = directory.resolve("live.sock").toString();
        String stale = directory.resolve("stale.sock").toString();
        String regularFile = Files.createFile(directory.resolve("file")).toString();
        String missingDirectory = directory.resolve("missing/x.sock").toString();
        UnixSocketAddress liveAbstract = UnixSocketAddress.abstractName("tarvel-cli-" + ProcessHandle.current().pid());
        UnixServerSocket.bind(UnixSocketAddress.path(stale)).close();  // leaves a socket file nobody listens on
        String inUse = ": Address already in use";
        String hint = " (--replace-stale removes a socket file that nothing listens on)";
        try (UnixServerSocket first = UnixServerSocket.bind(UnixSocketAddress.path(live));
             UnixServerSocket second = UnixServerSocket.bind(liveAbstract)) {
            String[][] cases = {
                {"connect " + stale, "cannot connect to " + stale + ": Connection refused"},
                {"connect @nobody-listens-here", "cannot connect to @nobody-listens-here: Connection refused"},
                {"connect " + missingDirectory, "cannot connect to " + missingDirectory + ": No such file or directory"},
                {"connect -- -dash", "cannot connect to -dash: No such file or directory"},
                {"connect " + regularFile, "cannot connect to " + regularFile + ": Connection refused"},
                {"listen " + live, "cannot listen on " + live + inUse + hint},
                {"listen --replace-stale " + live, "cannot listen on " + live + inUse},
                {"listen --replace-stale " + regularFile, "cannot listen on " + regularFile + inUse},
                {"listen " + liveAbstract, "cannot listen on " + liveAbstract + inUse},
                {"listen " + missingDirectory, "cannot listen on " + missingDirectory + ": No such file or directory"},
            };
            for (String[] c : cases) {
                Outcome outcome = run(c[0].split(" "));
                assertEquals(Tarvel.FAILED, outcome.status(), c[0] + ": " + outcome);
                assertEquals("tarvel: " + c[1] + "\n", outcome.stderr(), c[0]);
            }
        }
        assertTrue(Files.exists(Path.of(live)), "a failed listen removes no one else's socket file");
    }

    /** --replace-stale takes over the file of a dead server, serves, and removes the file at the end. */
    @Test
    void replaceStaleListensWhereADeadServerWas() throws Exception {
        Path stale = directory.resolve("stale.sock");
        UnixSocketAddress address = UnixSocketAddress.path(stale);
        UnixServerSocket.bind(address).close();
        CompletableFuture<Outcome> listening = CompletableFuture.supplyAsync(() -> run("listen", "--replace-stale", stale.toString()));
        UnixSocket client = null;
        for (int attempt = 0; client == null && attempt < 200; attempt++) {
            try {
                client = UnixSocket.connect(address);
            } catch (java.io.IOException stillStale) {
                Thread.sleep(25);
            }
        }
        try (UnixSocket connected = client) {
            assertTrue(connected != null, "nobody listens at " + stale);
            connected.getOutputStream().write("hi".getBytes(StandardCharsets.UTF_8));
        }
        Outcome outcome = listening.get(RunningProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS);
        assertEquals(Tarvel.OK, outcome.status(), outcome.toString());
        assertEquals("hi", outcome.stdout());
        assertTrue(outcome.stderr().startsWith("tarvel: listening on " + stale + "\ntarvel: connection from pid="),
                outcome.stderr());
        assertTrue(Files.notExists(stale));
    }
}
