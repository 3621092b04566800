package orvant.unix.tool;

import static orvant.unix.tool.RunningProcess.assumeInstalled;
import static orvant.unix.tool.RunningProcess.start;
import static orvant.unix.tool.RunningProcess.tarvel;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicInteger;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.ValueSource;

import orvant.unix.UnremovableStaleFile;

/**
 * The tool as a user runs it: separate processes joined by real pipes, with
 * socat and Python's socket module as peers that this project did not write.
 */
class EndToEndTest {
    private static final AtomicInteger NAMES = new AtomicInteger();
    private static final Path PEER_SCRIPT = Path.of(System.getProperty("tarvel.test.resources"), "tool", "peer.py");

    @TempDir
    Path directory;

    /** A filesystem path or an abstract name in tarvel's notation, unused so far. */
    private String address(String kind) {
        String name = "tarvel-e2e-" + ProcessHandle.current().pid() + "-" + NAMES.incrementAndGet();
        return kind.equals("path") ? directory.resolve(name + ".sock").toString() : "@" + name;
    }

    /** The same address in socat's notation, for LISTEN or CONNECT. */
    private static String socat(String address, String role) {
        return address.startsWith("@")
                ? "ABSTRACT-" + role + ":" + address.substring(1)
                : "UNIX-" + role + ":" + address;
    }

    @ParameterizedTest(name = "{0} address, tarvel {1}")
    @CsvSource({"path, connects", "path, listens", "abstract, connects", "abstract, listens"})
    void relaysBothWaysWithSocat(String kind, String role) throws Exception {
        assumeInstalled("socat");
        String address = address(kind);
        boolean tarvelListens = role.equals("listens");
        RunningProcess socat = null;
        RunningProcess tarvel = null;
        try {
            if (tarvelListens) {
                tarvel = tarvel("listen", address);
                tarvel.awaitStderr("listening on " + address);
                socat = start("socat", socat(address, "CONNECT"), "STDIO");
            } else {
                socat = start("socat", "-d", "-d", socat(address, "LISTEN"), "STDIO");
                socat.awaitStderr("listening on");
                tarvel = tarvel("connect", address);
            }
            tarvel.send("from tarvel\n");
            socat.awaitStdout("from tarvel\n");
            socat.send("from socat\n");
            tarvel.awaitStdout("from socat\n");
            // tarvel closes once socat is quiet; socat, at the end of the socket, ends too.
            tarvel.endInput();

            assertEquals(0, tarvel.awaitExit(), tarvel.describe());
            assertEquals(0, socat.awaitExit(), socat.describe());
            assertEquals("from socat\n", tarvel.stdoutText());
            assertEquals("from tarvel\n", socat.stdoutText());
            if (tarvelListens) {
                assertTrue(tarvel.stderrText().contains("tarvel: connection from " + ids(socat.pid())), tarvel.describe());
            }
            if (kind.equals("path")) {
                assertFalse(Files.exists(Path.of(address)), "the listener removes its socket file when it ends");
            }
        } finally {
            closeAll(tarvel, socat);
        }
    }

    /**
     * At the end of its standard input tarvel closes once the peer is quiet,
     * though the peer's own input stays open: each of the four ends, with
     * the other the one that does not stop.
     */
    @ParameterizedTest(name = "the input of tarvel {0} ends; the peer is {1}")
    @CsvSource({"connect, tarvel", "connect, socat", "listen, tarvel", "listen, socat"})
    void endOfInputEndsTheConnection(String role, String peerKind) throws Exception {
        if (peerKind.equals("socat")) {
            assumeInstalled("socat");
        }
        String address = address("abstract");
        boolean tarvelListens = role.equals("listen");
        RunningProcess listener = null;
        RunningProcess connector = null;
        try {
            if (tarvelListens) {
                listener = tarvel("listen", address);
                listener.awaitStderr("listening on " + address);
                connector = peerKind.equals("socat")
                        ? start("socat", socat(address, "CONNECT"), "STDIO") : tarvel("connect", address);
                listener.awaitStderr("connection from " + ids(connector.pid()));
            } else {
                listener = peerKind.equals("socat")
                        ? start("socat", "-d", "-d", socat(address, "LISTEN"), "STDIO") : tarvel("listen", address);
                listener.awaitStderr("listening on");
                connector = tarvel("connect", address);
            }
            RunningProcess ending = tarvelListens ? listener : connector;
            RunningProcess peer = tarvelListens ? connector : listener;
            ending.send("hi\n");
            ending.endInput();
            assertEquals(0, ending.awaitExit(), ending.describe());
            assertEquals(0, peer.awaitExit(), "the peer reads the end of the stream: " + peer.describe());
            assertEquals("hi\n", peer.stdoutText());
            assertEquals("", ending.stdoutText());
        } finally {
            closeAll(connector, listener);
        }
    }

    /**
     * When the peer's stream ends first (socat sends its own input, then
     * shuts down its writing), tarvel goes on sending its standard input, as
     * socat does the other way round: input piped in at once, as {@code echo
     * q | tarvel connect}, arrives, and so does input that comes after the
     * peer's end, while the grace period has not passed; an input that stays
     * quiet for the grace period ends the connection.
     */
    @ParameterizedTest(name = "tarvel''s input {0}")
    @ValueSource(strings = {"is piped in", "comes after the peer's end", "stays open and quiet"})
    void aPeerThatEndsFirstStillGetsTheInput(String input) throws Exception {
        assumeInstalled("socat");
        String address = address("abstract");
        // socat waits this long for tarvel's end after its own.
        try (RunningProcess socat = start("socat", "-d", "-d", "-t", "20", socat(address, "LISTEN"), "STDIO")) {
            socat.awaitStderr("listening on");
            socat.send("answer\n");
            socat.endInput();  // read once tarvel connects: the answer, then socat's half-close
            List<String> args = switch (input) {
                case "is piped in" -> List.of("connect", address);
                case "comes after the peer's end" -> List.of("connect", "--grace", "20", address);
                default -> List.of("connect", "--grace", "0.3", address);
            };
            try (RunningProcess tarvel = tarvel(args.toArray(String[]::new))) {
                String expected = "";
                if (input.equals("is piped in")) {
                    tarvel.send("q\n");
                    tarvel.endInput();
                    expected = "q\n";
                } else {
                    tarvel.awaitStdout("answer\n");
                    if (input.equals("comes after the peer's end")) {
                        tarvel.send("q\n");
                        socat.awaitStdout("q\n");
                        tarvel.endInput();
                        expected = "q\n";
                    }
                }
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, socat.awaitExit(), socat.describe());
                assertEquals("answer\n", tarvel.stdoutText());
                assertEquals(expected, socat.stdoutText(), socat.describe());
            }
        }
    }

    /**
     * The end of standard input is a real half-close: a server that answers
     * only once it has read end of stream gets the whole request, and its
     * reply is printed.
     */
    @Test
    void aServerThatAnswersAfterTheEndOfTheRequestIsAnswered() throws Exception {
        assumeInstalled("python3");
        String address = address("path");
        try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "reply-after-end", address)) {
            python.awaitStdout("listening");
            try (RunningProcess tarvel = tarvel("connect", address)) {
                tarvel.send("request\n");
                tarvel.endInput();
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, python.awaitExit(), python.describe());
                assertEquals("listening\nrequest 8\n", python.stdoutText());
                assertEquals("reply to: request\n", tarvel.stdoutText());
            }
        }
    }

    /** The same with socat running {@code wc -c}, which counts until end of stream and then answers. */
    @Test
    void aCountOfTheWholeInputComesBackFromWc() throws Exception {
        assumeInstalled("socat");
        String address = address("path");
        try (RunningProcess socat = start("socat", "-d", "-d", socat(address, "LISTEN"), "EXEC:wc -c")) {
            socat.awaitStderr("listening on");
            try (RunningProcess tarvel = tarvel("connect", address)) {
                tarvel.send(new byte[100_000]);
                tarvel.endInput();
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals("100000", tarvel.stdoutText().trim(), tarvel.describe());
            }
            assertEquals(0, socat.awaitExit(), socat.describe());
        }
    }

    /**
     * After the end of its input tarvel still reads a whole answer, however
     * long it takes, while no gap in it is as long as the grace period; then
     * it closes, which the peer waits for. A peer that is slower than the
     * default needs a longer --grace.
     */
    @ParameterizedTest(name = "{0}: answer after {1} s, {2} pieces {3} s apart")
    @CsvSource({
        "'',            0.1, 10, 0.1",
        "--grace=0.75,  0.2,  4, 0.3",
        "--grace 2,     1.0,  2, 0.8",
    })
    void aSlowAnswerIsReadWhole(String graceOption, String delay, int pieces, String gap) throws Exception {
        assumeInstalled("python3");
        String address = address("path");
        try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "answer", address,
                delay, Integer.toString(pieces), gap)) {
            python.awaitStdout("listening");
            List<String> args = new ArrayList<>(List.of("connect", address));
            if (!graceOption.isEmpty()) {
                args.addAll(1, List.of(graceOption.split(" ")));
            }
            try (RunningProcess tarvel = tarvel(args.toArray(String[]::new))) {
                tarvel.send("request\n");
                tarvel.endInput();
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, python.awaitExit(), python.describe());
                StringBuilder answer = new StringBuilder();
                for (int n = 1; n <= pieces; n++) {
                    answer.append("piece ").append(n).append('\n');
                }
                assertEquals(answer.toString(), tarvel.stdoutText());
                assertEquals("listening\nclosed\n", python.stdoutText());
            }
        }
    }

    /**
     * With descriptor 0 closed at the start the JVM puts a file of its own
     * there; tarvel must send nothing, not that file. A file given as input
     * is sent as it is.
     */
    @ParameterizedTest(name = "standard input {0}")
    @ValueSource(strings = {"closed", "a file"})
    void sendsStandardInputOnlyIfItIsThere(String input) throws Exception {
        assumeInstalled("python3");
        byte[] data = new byte[100_000];
        new Random(3).nextBytes(data);
        Path file = Files.write(directory.resolve("input"), data);
        String address = address("abstract");
        try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "sink", address)) {
            python.awaitStdout("listening");
            List<String> command = RunningProcess.tarvel(false, "connect", address);
            ProcessBuilder builder = input.equals("closed")
                    ? new ProcessBuilder(RunningProcess.withStdinClosed(command))
                    : new ProcessBuilder(command).redirectInput(file.toFile());
            try (RunningProcess tarvel = start(builder)) {
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, python.awaitExit(), python.describe());
                byte[] expected = input.equals("closed") ? new byte[0] : data;
                assertEquals("listening\ngot " + expected.length + " " + sha256(expected) + "\n", python.stdoutText());
                assertEquals("", tarvel.stderrText());
            }
        }
    }

    /**
     * With --keep, a line that a connection did not take goes to the next.
     * In each round the first client has hung up, or has shut down its
     * reading so that the kernel refuses the write to it, before the line is
     * sent; the second client must get the line.
     */
    @ParameterizedTest(name = "the first client {0}")
    @ValueSource(strings = {"hang-up", "refuse-input"})
    void keepGivesInputThatAConnectionDidNotTakeToTheNext(String firstClient) throws Exception {
        assumeInstalled("python3");
        String address = address("abstract");
        try (RunningProcess tarvel = tarvel("listen", "--keep", address)) {
            tarvel.awaitStderr("listening on " + address);
            for (int round = 1; round <= 4; round++) {
                try (RunningProcess first = start("python3", PEER_SCRIPT.toString(), firstClient, address)) {
                    tarvel.awaitStderr("connection from " + ids(first.pid()));
                    if (firstClient.equals("hang-up")) {
                        assertEquals(0, first.awaitExit(), first.describe());
                    } else {
                        first.awaitStdout("refusing");
                    }
                    tarvel.send("line " + round + "\n");
                    try (RunningProcess second = start("python3", PEER_SCRIPT.toString(), "read-line", address)) {
                        assertEquals(0, second.awaitExit(), second.describe());
                        assertEquals("line " + round + "\n", second.stdoutText(), tarvel.describe());
                    }
                }
            }
            assertFalse(tarvel.stderrText().contains("write"), "a client that went is no error: " + tarvel.describe());
        }
    }

    /** listen --mode gives the socket file exactly that mode, whatever the umask, and --backlog is taken. */
    @Test
    void listenMakesItsSocketFileWithTheModeGiven() throws Exception {
        String address = address("path");
        try (RunningProcess tarvel = tarvel("listen", "--mode", "600", "--backlog", "4", address)) {
            tarvel.awaitStderr("listening on " + address);
            assertEquals(java.nio.file.attribute.PosixFilePermissions.fromString("rw-------"),
                    java.nio.file.Files.getPosixFilePermissions(java.nio.file.Paths.get(address)));
            try (orvant.unix.UnixSocket client = orvant.unix.UnixSocket.connect(orvant.unix.UnixSocketAddress.path(address))) {
                client.getOutputStream().write("hi\n".getBytes(java.nio.charset.StandardCharsets.US_ASCII));
                client.shutdownOutput();
                tarvel.awaitStdout("hi\n");
            }
            assertEquals(0, tarvel.awaitExit(), tarvel.describe());
        }
    }

    /** Ctrl-C and a plain kill end tarvel with 128 and the signal's number, as a shell reports them. */
    @ParameterizedTest(name = "{0}: SIG{1}")
    @CsvSource({"listen, INT, 130", "listen, TERM, 143", "connect, INT, 130", "connect, TERM, 143"})
    void aSignalEndsWithItsExitStatus(String role, String signal, int status) throws Exception {
        assumeInstalled("python3");  // runs tarvel with SIGINT at its default action
        assumeInstalled("socat");
        String address = address("path");
        RunningProcess peer = null;
        RunningProcess tarvel = null;
        try {
            if (role.equals("listen")) {
                tarvel = start(RunningProcess.withDefaultSigint(RunningProcess.tarvel(false, "listen", address)));
                tarvel.awaitStderr("listening on " + address);
                peer = start("socat", socat(address, "CONNECT"), "STDIO");
                tarvel.awaitStderr("connection from " + ids(peer.pid()));
            } else {
                peer = start("socat", "-d", "-d", socat(address, "LISTEN"), "STDIO");
                peer.awaitStderr("listening on");
                tarvel = start(RunningProcess.withDefaultSigint(RunningProcess.tarvel(false, "connect", address)));
                peer.awaitStderr("accepting connection");
            }
            tarvel.signal(signal);
            assertEquals(status, tarvel.awaitExit(), tarvel.describe());
            assertFalse(role.equals("listen") && Files.exists(Path.of(address)), "the listener removes its socket file");
        } finally {
            closeAll(tarvel, peer);
        }
    }

    /** With --keep, connections are served one after another; input read between them waits for the next. */
    @Test
    void keepServesConnectionsInTurn() throws Exception {
        assumeInstalled("socat");
        String address = address("abstract");
        try (RunningProcess tarvel = tarvel("listen", "--keep", address)) {
            tarvel.awaitStderr("listening on " + address);
            for (int client = 1; client <= 2; client++) {
                tarvel.send("to client " + client + "\n");
                try (RunningProcess socat = start("socat", "-t", "5", socat(address, "CONNECT"), "STDIO")) {
                    socat.awaitStdout("to client " + client + "\n");
                    tarvel.awaitStderr("connection from " + ids(socat.pid()));
                    socat.send("from client " + client + "\n");
                    socat.endInput();
                    tarvel.awaitStdout("from client " + client + "\n");
                    assertEquals(0, socat.awaitExit(), socat.describe());
                    assertEquals("to client " + client + "\n", socat.stdoutText());
                }
            }
            assertEquals("from client 1\nfrom client 2\n", tarvel.stdoutText());
        }
    }

    @Test
    void connectSendsACredentialsByteBeforeTheData() throws Exception {
        assumeInstalled("socat");
        String address = address("path");
        try (RunningProcess socat = start("socat", "-d", "-d", socat(address, "LISTEN"), "STDIO")) {
            socat.awaitStderr("listening on");
            try (RunningProcess tarvel = tarvel("connect", "--creds", "--close-on-eof", address)) {
                tarvel.send("payload");
                tarvel.endInput();
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, socat.awaitExit(), socat.describe());
                assertArrayEquals("\0payload".getBytes(StandardCharsets.UTF_8), socat.stdout());
            }
        }
    }

    /** A peer that sends no credentials itself gets them from the kernel once reception is on. */
    @Test
    void listenReceivesTheFirstByteWithItsSendersCredentials() throws Exception {
        assumeInstalled("socat");
        String address = address("abstract");
        try (RunningProcess tarvel = tarvel("listen", "--creds", address)) {
            tarvel.endInput();
            tarvel.awaitStderr("listening on " + address);
            try (RunningProcess socat = start("socat", "-t", "5", socat(address, "CONNECT"), "STDIO")) {
                tarvel.awaitStderr("connection from " + ids(socat.pid()));
                socat.send("Xrest");
                socat.endInput();
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertTrue(tarvel.stderrText().contains("tarvel: credentials byte 88 from " + ids(socat.pid())),
                        tarvel.describe());
                assertEquals("rest", tarvel.stdoutText(), "the credentials byte is not data");
            }
        }
    }

    @ParameterizedTest(name = "{0} address")
    @ValueSource(strings = {"path", "abstract"})
    void pythonReceivesTarvelsCredentialsAndAnswers(String kind) throws Exception {
        assumeInstalled("python3");
        String address = address(kind);
        try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "echo-upper", address, "6")) {
            python.awaitStdout("listening");
            try (RunningProcess tarvel = tarvel("connect", "--creds", address)) {
                tarvel.send("hello\n");
                tarvel.endInput();
                // Without --close-on-eof tarvel reads on after its input ends, until the peer closes.
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals("HELLO\n", tarvel.stdoutText());
                assertEquals(0, python.awaitExit(), python.describe());
                String credentials = tarvel.pid() + " " + effectiveId("Uid:") + " " + effectiveId("Gid:");
                assertEquals("listening\ncreds 0 " + credentials + "\n", python.stdoutText());
            }
        }
    }

    @Test
    void listenPrintsThePythonPeersCredentials() throws Exception {
        assumeInstalled("python3");
        String address = address("path");
        try (RunningProcess tarvel = tarvel("listen", "--creds", "--close-on-eof", address)) {
            tarvel.awaitStderr("listening on " + address);
            try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "send-creds", address, "7", "ping")) {
                tarvel.awaitStdout("ping");
                tarvel.send("pong");
                tarvel.endInput();  // with --close-on-eof: "pong", then end of stream for the peer
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, python.awaitExit(), python.describe());
                assertEquals("pong", python.stdoutText());
                String stderr = tarvel.stderrText();
                assertTrue(stderr.contains("tarvel: connection from " + ids(python.pid()) + "\n"), stderr);
                assertTrue(stderr.contains("tarvel: credentials byte 7 from " + ids(python.pid()) + "\n"), stderr);
            }
        }
    }

    /** A mebibyte each way, more than any socket or pipe buffer holds, arrives whole and in order. */
    @Test
    void aMebibyteCrossesEachWay() throws Exception {
        assumeInstalled("python3");
        byte[] data = new byte[1 << 20];
        new Random(7).nextBytes(data);

        String toPython = address("abstract");
        try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "sink", toPython)) {
            python.awaitStdout("listening");
            try (RunningProcess tarvel = tarvel("connect", "--close-on-eof", toPython)) {
                tarvel.send(data);
                tarvel.endInput();
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(0, python.awaitExit(), python.describe());
                assertEquals("listening\ngot " + data.length + " " + sha256(data) + "\n", python.stdoutText());
            }
        }

        String fromPython = address("path");
        try (RunningProcess tarvel = tarvel("listen", fromPython)) {
            tarvel.endInput();
            tarvel.awaitStderr("listening on " + fromPython);
            try (RunningProcess python = start("python3", PEER_SCRIPT.toString(), "source", fromPython, "1048576")) {
                assertEquals(0, python.awaitExit(), python.describe());
                assertEquals(0, tarvel.awaitExit(), tarvel.describe());
                assertEquals(1 << 20, tarvel.stdout().length);
                assertEquals("sent 1048576 " + sha256(tarvel.stdout()) + "\n", python.stdoutText());
            }
        }
    }

    /** The exit status and message reach the shell: 2 for a usage error, 1 for a refused connect. */
    @Test
    void exitStatusOfAProcess() throws Exception {
        try (RunningProcess usage = tarvel("connect")) {
            assertEquals(2, usage.awaitExit(), usage.describe());
            assertTrue(usage.stderrText().startsWith("tarvel: connect needs an ADDRESS\nusage: tarvel connect"),
                    usage.describe());
        }
        String address = address("abstract");
        try (RunningProcess refused = tarvel("connect", address)) {
            assertEquals(1, refused.awaitExit(), refused.describe());
            assertEquals("tarvel: cannot connect to " + address + ": Connection refused\n", refused.stderrText());
            assertEquals("", refused.stdoutText());
        }
    }

    /** A library that cannot be loaded is a runtime error, with the loader's account of what it tried. */
    @Test
    void unloadableLibraryExitsWithOne() throws Exception {
        List<String> command = new ArrayList<>(RunningProcess.tarvel(false, "connect", "@x"));
        command.add(1, "-Dorvant.unix.library=/nonexistent/libtarvel.so");
        try (RunningProcess tarvel = start(command)) {
            assertEquals(1, tarvel.awaitExit(), tarvel.describe());
            assertTrue(tarvel.stderrText().startsWith("tarvel: cannot load libtarvel.so; tried /nonexistent/libtarvel.so"),
                    tarvel.describe());
        }
    }

    /** A listen by an unprivileged user that may not remove the stale file there says why it left it. */
    @ParameterizedTest(name = "{0}")
    @EnumSource(UnremovableStaleFile.class)
    void replaceStaleSaysWhyItLeftAFileItMayNotRemove(UnremovableStaleFile unremovable) throws Exception {
        Path socket = unremovable.prepare(directory);
        try (RunningProcess tarvel = start(new ProcessBuilder(UnremovableStaleFile.javaAsNobody(Tarvel.class,
                "listen", "--replace-stale", socket.toString())))) {
            assertEquals(1, tarvel.awaitExit(), tarvel.describe());
            assertEquals("tarvel: cannot listen on " + socket + ": Address already in use (not replaced: "
                    + unremovable.reason(socket) + ")\n", tarvel.stderrText());
            assertEquals("", tarvel.stdoutText());
        }
        assertTrue(Files.exists(socket), "the stale file stays");
    }

    /** SIGTERM ends a listener, which removes its socket file on the way out. */
    @Test
    void terminatedListenerRemovesItsSocketFile() throws Exception {
        Path socket = Path.of(address("path"));
        try (RunningProcess tarvel = tarvel("listen", "--keep", socket.toString())) {
            tarvel.awaitStderr("listening on " + socket);
            assertTrue(Files.exists(socket));
            tarvel.terminate();
            tarvel.awaitExit();
            assertFalse(Files.exists(socket), tarvel.describe());
        }
    }

    /** The native library loads from the module's own resources and from the class path alike. */
    @ParameterizedTest(name = "module path: {0}")
    @ValueSource(booleans = {false, true})
    void demoRunsOnTheClassPathAndAsAModule(boolean modulePath) throws Exception {
        try (RunningProcess demo = start(RunningProcess.tarvel(modulePath, "demo"))) {
            assertEquals(0, demo.awaitExit(), demo.describe());
            String out = demo.stdoutText();
            assertTrue(out.contains("server: received \"one gathered write\"\n"), out);
            assertTrue(out.contains("server: received byte 42 with credentials " + ids(demo.pid()) + "\n"), out);
            assertTrue(out.endsWith("server: the peer runs as our own user: accepted\n"
                    + "client and server: connection closed\nserver: closed\n"), out);
        }
    }

    /** "pid=P uid=U gid=G": the process and this test's effective ids, as the kernel reports a peer. */
    private static String ids(long pid) throws IOException {
        return "pid=" + pid + " uid=" + effectiveId("Uid:") + " gid=" + effectiveId("Gid:");
    }

    private static String effectiveId(String field) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith(field)) {
                return line.substring(field.length()).trim().split("\\s+")[1];
            }
        }
        throw new IOException("no " + field + " line in /proc/self/status");
    }

    private static String sha256(byte[] data) throws NoSuchAlgorithmException {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(data));
    }

    private static void closeAll(RunningProcess... processes) throws InterruptedException {
        for (RunningProcess process : processes) {
            if (process != null) {
                process.close();
            }
        }
    }
}
