package orvant.unix.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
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
import orvant.unix.VirtualThreadFixtures;

/**
 * Socket activation with systemd's own launcher, {@code
 * systemd-socket-activate}, which listens as a socket unit does and starts
 * the service with the socket as descriptor 3 and LISTEN_FDS, LISTEN_PID and
 * LISTEN_FDNAMES set: a Java server that takes the listening socket
 * (Accept=no), a Java service instance per connection (Accept=yes), the
 * tool's {@code listen --inherited}, and the errors for what is no socket of
 * the kind asked for.
 */
class SocketActivationTest {
    @TempDir
    Path directory;

    /** The programs that systemd-socket-activate starts. */
    static final class Service {
        public static void main(String[] args) throws Exception {
            try {
                switch (args[0]) {
                    case "server" -> server(args.length > 1 ? args[1] : null);
                    case "connection" -> answer(UnixSocket.inherited());
                    case "server-of-a-connection" -> UnixServerSocket.inherited();
                    case "close-while-accepting" -> closeWhileAccepting(args[1]);
                    default -> throw new IllegalArgumentException(args[0]);
                }
            } catch (IOException e) {
                System.out.println("failed: " + e.getMessage());
            }
        }

        /** Takes the listening socket, answers one connection, and takes it again, which must fail. */
        private static void server(String name) throws IOException {
            try (UnixServerSocket server = UnixServerSocket.inherited(name)) {
                System.out.println("address " + server.address());
                try (UnixSocket peer = server.accept()) {
                    answer(peer);
                }
                try {
                    UnixServerSocket.inherited(name);
                } catch (IOException again) {
                    System.out.println("again: " + again.getMessage());
                }
            }
        }

        /**
         * Accepts the connection that started the service, then closes the
         * listening socket while a thread of {@code kind} waits in its next
         * accept, and says how that accept ended. The socket is shared with
         * the launcher, so the close wakes the wait without a shutdown.
         */
        private static void closeWhileAccepting(String kind) throws Exception {
            UnixServerSocket server = UnixServerSocket.inherited();
            server.accept().close();
            CompletableFuture<String> ended = new CompletableFuture<>();
            Thread accepting = VirtualThreadFixtures.startOfKind(kind, "accepting", () -> {
                try (UnixSocket peer = server.accept()) {
                    ended.complete("accepted " + peer);
                } catch (IOException | RuntimeException e) {
                    ended.complete(e.toString());
                }
            });
            VirtualThreadFixtures.awaitParked(List.of(accepting));
            server.close();
            System.out.println("accept ended: " + ended.get(RunningProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
        }

        private static void answer(UnixSocket peer) throws IOException {
            BufferedReader in = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
            String line = in.readLine();
            OutputStream out = peer.getOutputStream();
            out.write(("answer to " + line + " from " + ProcessHandle.current().pid() + " at " + peer.address() + "\n")
                    .getBytes(StandardCharsets.UTF_8));
        }
    }

    /** systemd-socket-activate with {@code options}, listening at {@code socket}, starting {@code service}. */
    private static RunningProcess activate(Path socket, List<String> options, List<String> service) throws Exception {
        RunningProcess.assumeInstalled("systemd-socket-activate");  // Debian's systemd package
        List<String> command = new ArrayList<>(List.of("systemd-socket-activate", "--listen=" + socket));
        command.addAll(options);
        command.addAll(service);
        RunningProcess launcher = RunningProcess.start(command);
        launcher.awaitStderr("Listening on");
        return launcher;
    }

    /** A Java program of the tests' class path, as the service. */
    private static List<String> java(String... args) {
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "--enable-native-access=ALL-UNNAMED", "-cp", System.getProperty("tarvel.test.classpath",
                        System.getProperty("surefire.test.class.path", System.getProperty("java.class.path"))),
                Service.class.getName()));
        command.addAll(List.of(args));
        return command;
    }

    /** One line there and its answer back, on a new connection to the socket. */
    private static String ask(Path socket, String line) throws IOException {
        try (UnixSocket client = UnixSocket.connect(UnixSocketAddress.path(socket))) {
            client.setSoTimeout((int) RunningProcess.WAIT_MILLIS);
            client.getOutputStream().write((line + "\n").getBytes(StandardCharsets.UTF_8));
            return new BufferedReader(new InputStreamReader(client.getInputStream(), StandardCharsets.UTF_8)).readLine();
        }
    }

    /** Accept=no: the server takes the listening socket by its name, answers, and cannot take it twice. */
    @Test
    void aServerTakesTheListeningSocketByItsName() throws Exception {
        Path socket = directory.resolve("app.sock");
        try (RunningProcess launcher = activate(socket, List.of("--fdname=app"), java("server", "app"))) {
            String answer = ask(socket, "hello");
            assertTrue(answer.startsWith("answer to hello from "), answer);
            assertTrue(answer.endsWith(" at " + socket), answer);
            launcher.awaitStdout("again: ");
            assertTrue(launcher.stdoutText().startsWith("address " + socket + "\n"), launcher.describe());
            assertTrue(launcher.stdoutText().contains("again: descriptor 3 (app) has been taken already"),
                    launcher.describe());
        }
    }

    /** Accept=yes: one service process for each connection, each with its connection as descriptor 3. */
    @Test
    void eachConnectionGetsAServiceOfItsOwn() throws Exception {
        Path socket = directory.resolve("per-connection.sock");
        try (RunningProcess launcher = activate(socket, List.of("--accept"), java("connection"))) {
            String first = ask(socket, "one");
            String second = ask(socket, "two");
            assertTrue(first.startsWith("answer to one from ") && first.endsWith(" at " + socket), first);
            assertTrue(second.startsWith("answer to two from "), second);
            assertTrue(!pidOf(first).equals(pidOf(second)), "two processes: " + first + " / " + second);
        }
    }

    /** A close from another thread ends an accept that waits on the passed socket, on either kind of thread. */
    @ParameterizedTest(name = "{0} thread")
    @ValueSource(strings = {"platform", "virtual"})
    void aCloseEndsAnAcceptThatWaitsOnThePassedSocket(String kind) throws Exception {
        if (kind.equals("virtual")) {
            VirtualThreadFixtures.assumeVirtualThreads();
        }
        Path socket = directory.resolve(kind + ".sock");
        try (RunningProcess launcher = activate(socket, List.of(), java("close-while-accepting", kind))) {
            UnixSocket.connect(UnixSocketAddress.path(socket)).close();  // starts the service
            assertEquals(0, launcher.awaitExit(), launcher.describe());
            assertEquals("accept ended: java.net.SocketException: Socket closed", launcher.stdoutText().trim(),
                    launcher.describe());
        }
    }

    private static String pidOf(String answer) {
        return answer.split(" ")[4];
    }

    /** The tool: listen --inherited relays the connections of a listening socket, and a passed connection. */
    @Test
    void theToolListensOnAnInheritedSocket() throws Exception {
        for (List<String> options : List.of(List.<String>of(), List.of("--accept"))) {
            Path socket = directory.resolve(options.isEmpty() ? "tool.sock" : "tool-accept.sock");
            try (RunningProcess launcher = activate(socket, options,
                    RunningProcess.tarvel(false, "listen", "--inherited", "--close-on-eof"))) {
                try (UnixSocket client = UnixSocket.connect(UnixSocketAddress.path(socket))) {
                    client.getOutputStream().write("relayed\n".getBytes(StandardCharsets.UTF_8));
                    client.shutdownOutput();
                    launcher.awaitStdout("relayed\n");
                }
                if (options.isEmpty()) {
                    // The launcher became the tool, which ends with its one connection; with --accept it goes on.
                    assertEquals(0, launcher.awaitExit(), launcher.describe());
                }
            }
        }
    }

    /** What is not the socket asked for: each refusal names the descriptor and says what it is instead. */
    static Stream<Arguments> refusals() {
        return Stream.of(
                Arguments.of(List.of("--accept"), List.of("server-of-a-connection"),
                        "failed: descriptor 3 is not a listening Unix-domain stream socket: it is a connected Unix-domain"
                                + " stream socket"),
                Arguments.of(List.of("--fdname=other"), List.of("server", "app"),
                        "failed: no descriptor named app was passed (descriptor 3 (other))"),
                Arguments.of(List.of("--datagram"), List.of("server"),
                        "failed: descriptor 3 is not a listening Unix-domain stream socket: it is a Unix-domain socket of"
                                + " another type (datagram), not a stream socket"));
    }

    @ParameterizedTest(name = "{2}")
    @MethodSource("refusals")
    void whatIsNotTheSocketAskedForIsRefusedByName(List<String> options, List<String> service, String expected)
            throws Exception {
        Path socket = directory.resolve("refused.sock");
        try (RunningProcess launcher = activate(socket, options, java(service.toArray(String[]::new)))) {
            // A connection, or a datagram, starts the service.
            if (options.contains("--datagram")) {
                RunningProcess.start("python3", "-c", "import socket, sys; s = socket.socket(socket.AF_UNIX,"
                        + " socket.SOCK_DGRAM); s.sendto(b'x', sys.argv[1])", socket.toString()).awaitExit();
            } else {
                UnixSocket.connect(UnixSocketAddress.path(socket)).close();
            }
            launcher.awaitStdout("failed: ");
            launcher.awaitStdout("\n");
            assertEquals(expected, launcher.stdoutText().trim(), launcher.describe());
        }
    }

    /** Without systemd's variables, or with another process's, nothing is taken. */
    @Test
    void descriptorsPassedToAnotherProcessAreNotTaken() throws Exception {
        ProcessBuilder none = new ProcessBuilder(java("server"));
        none.environment().keySet().removeIf(name -> name.startsWith("LISTEN_"));
        RunningProcess unset = RunningProcess.start(none);
        assertEquals(0, unset.awaitExit(), unset.describe());
        assertEquals("failed: no sockets were passed to this process: LISTEN_PID and LISTEN_FDS are not set"
                + " (systemd's socket activation sets them)", unset.stdoutText().trim());

        ProcessBuilder another = new ProcessBuilder(java("server"));
        another.environment().put("LISTEN_PID", "1");
        another.environment().put("LISTEN_FDS", "1");
        RunningProcess other = RunningProcess.start(another);
        assertEquals(0, other.awaitExit(), other.describe());
        assertTrue(other.stdoutText().startsWith("failed: the sockets of LISTEN_FDS were passed to process 1, not to"
                + " this one ("), other.describe());
    }
}
