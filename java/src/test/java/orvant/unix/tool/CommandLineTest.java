package orvant.unix.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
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
                Arguments.of(new String[] {"connect", "@a", "--grace"}, "--grace needs a number of seconds"),
                Arguments.of(new String[] {"connect", "--backlog", "5", "@a"}, "unknown option '--backlog' for connect"),
                Arguments.of(new String[] {"connect", "--mode=600", "/a"}, "unknown option '--mode' for connect"),
                Arguments.of(new String[] {"listen", "/a", "--mode"}, "--mode needs a mode, such as 660"),
                Arguments.of(new String[] {"listen", "/a", "--backlog"}, "--backlog needs a number of connections"),
                Arguments.of(new String[] {"connect", "--inherited"}, "unknown option '--inherited' for connect"),
                Arguments.of(new String[] {"listen", "--inherited", "@a"},
                        "--inherited takes the socket that systemd passed: no ADDRESS besides it"),
                Arguments.of(new String[] {"listen", "--inherited", "--mode", "600"},
                        "--mode is for a socket that listen binds, not for an inherited one"),
                Arguments.of(new String[] {"demo", "--grace", "1"}, "unknown option '--grace' for demo"));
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

    /** A wrong value is one line that names it, without the synopsis; a long name is not printed at all. */
    @ParameterizedTest(name = "{1}")
    @MethodSource("valueErrors")
    void valueErrorsExitWithTwoAndOneLine(String[] args, String message) {
        Outcome outcome = run(args);
        assertEquals(Tarvel.USAGE, outcome.status());
        assertEquals("tarvel: " + message + "\n", outcome.stderr());
        assertEquals("", outcome.stdout());
    }

    static Stream<Arguments> valueErrors() {
        String longName = "x".repeat(200);
        String tooLong = "x".repeat(UnixSocketAddress.MAX_NAME_BYTES);
        String limit = "; a socket address holds at most 107";
        return Stream.of(
                Arguments.of(new String[] {"connect", "@" + longName}, "the address is 200 bytes long" + limit),
                Arguments.of(new String[] {"listen", "/" + tooLong}, "the address is 108 bytes long" + limit),
                // Modified UTF-8, as the name reaches the kernel: U+00E9 takes 2 bytes, an emoji's surrogates 3 each.
                Arguments.of(new String[] {"connect", "@" + "\u00e9".repeat(51) + "\uD83D\uDE00"}, "the address is 108 bytes long" + limit),
                Arguments.of(new String[] {"connect", ""}, "bad address '': an empty path names no file"
                        + " (the kernel would read it as the empty abstract name)"),
                Arguments.of(new String[] {"connect", "--grace", "-1", "@a"}, "--grace takes a number of seconds, such as 0.5, not '-1'"),
                Arguments.of(new String[] {"listen", "--grace=1s", "@a"}, "--grace takes a number of seconds, such as 0.5, not '1s'"),
                Arguments.of(new String[] {"listen", "--grace=", "@a"}, "--grace takes a number of seconds, such as 0.5, not ''"),
                Arguments.of(new String[] {"connect", "--grace", "2147484", "@a"}, "--grace is at most 2147483 seconds, not 2147484"),
                Arguments.of(new String[] {"listen", "--backlog", "0", "@a"},
                        "--backlog takes a number of connections above 0, such as 128, not '0'"),
                Arguments.of(new String[] {"listen", "--backlog=many", "@a"},
                        "--backlog takes a number of connections above 0, such as 128, not 'many'"),
                Arguments.of(new String[] {"listen", "--mode", "1660", "/a"},
                        "--mode takes permissions in octal, such as 660, or as ls shows them, such as rw-rw----, not '1660'"),
                Arguments.of(new String[] {"listen", "--mode=rw-rw-rw", "/a"},
                        "--mode takes permissions in octal, such as 660, or as ls shows them, such as rw-rw----, not 'rw-rw-rw'"),
                Arguments.of(new String[] {"listen", "--mode", "600", "@a"},
                        "--mode is for a path's socket file; @a is an abstract name, which has none"));
    }

    /** The listen queue and the file mode, as given; the library's defaults without them. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "listen /a,                              0,   ",
        "listen --backlog 128 /a,                128, ",
        "listen --backlog=7 --mode 660 /a,       7,   rw-rw----",
        "listen --mode=0600 /a,                  0,   rw-------",
        "listen --mode rwxr-x--- /a,             0,   rwxr-x---",
        "listen --mode 000 /a,                   0,   ---------",
    })
    void backlogAndMode(String args, int backlog, String mode) throws CommandLine.UsageException {
        CommandLine parsed = CommandLine.parse(List.of(args.split(" ")));
        assertEquals(backlog, parsed.backlog());
        assertEquals(mode == null ? null : java.nio.file.attribute.PosixFilePermissions.fromString(mode), parsed.mode());
    }

    /** listen --inherited takes the one socket passed, or the one named; no address. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "listen --inherited,               ",
        "listen --inherited=app --keep,    app",
    })
    void inherited(String args, String name) throws CommandLine.UsageException {
        CommandLine parsed = CommandLine.parse(List.of(args.split(" ")));
        assertTrue(parsed.inherited());
        assertEquals(name, parsed.inheritedName());
        assertEquals(null, parsed.address());
    }

    /** The grace period in milliseconds: 0.5 s unless an option says otherwise, the last one winning. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "connect @a,                            500",
        "connect --grace 2 @a,                  2000",
        "listen --grace=0.25 @a,                250",
        "connect --grace .5 @a,                 500",
        "connect --grace 0 @a,                  0",
        "connect --grace 0.0001 @a,             1",
        "connect --grace 2147483.647 @a,        2147483647",
        "listen --close-on-eof @a,              0",
        "connect --grace 1 --close-on-eof @a,   0",
        "connect --close-on-eof --grace 1.5 @a, 1500",
    })
    void gracePeriod(String args, int millis) throws CommandLine.UsageException {
        assertEquals(millis, CommandLine.parse(List.of(args.split(" "))).graceMillis());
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
        String notASocket = " (it is not a socket, and tarvel does not replace it)";
        String directoryThere = Files.createDirectory(directory.resolve("dir")).toString();
        try (UnixServerSocket first = UnixServerSocket.bind(UnixSocketAddress.path(live));
             UnixServerSocket second = UnixServerSocket.bind(liveAbstract)) {
            String[][] cases = {
                {"connect " + stale, "cannot connect to " + stale + ": Connection refused"},
                {"connect @nobody-listens-here", "cannot connect to @nobody-listens-here: Connection refused"},
                {"connect " + missingDirectory, "cannot connect to " + missingDirectory + ": No such file or directory"},
                {"connect -- -dash", "cannot connect to -dash: No such file or directory"},
                {"connect -- -h", "cannot connect to -h: No such file or directory"},
                {"connect -- --help", "cannot connect to --help: No such file or directory"},
                {"connect " + regularFile, "cannot connect to " + regularFile + ": Connection refused"},
                {"listen " + live, "cannot listen on " + live + inUse + hint},
                {"listen --replace-stale " + live, "cannot listen on " + live + inUse
                        + " (not replaced: the kernel's table of sockets (/proc/net/unix) lists a socket bound to it)"},
                {"listen " + regularFile, "cannot listen on " + regularFile + inUse + notASocket},
                {"listen --replace-stale " + regularFile, "cannot listen on " + regularFile + inUse
                        + " (not replaced: it is a regular file, not a socket, and only a socket file is ever replaced)"},
                {"listen " + directoryThere, "cannot listen on " + directoryThere + inUse + notASocket},
                {"listen --replace-stale " + directoryThere, "cannot listen on " + directoryThere + inUse
                        + " (not replaced: it is a directory, not a socket, and only a socket file is ever replaced)"},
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
