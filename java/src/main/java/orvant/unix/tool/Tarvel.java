package orvant.unix.tool;

import java.io.Closeable;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.List;
import java.util.Optional;

import orvant.unix.BindOption;
import orvant.unix.Credentials;
import orvant.unix.CredentialsMessage;
import orvant.unix.Errno;
import orvant.unix.UnixIOException;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/**
 * The {@code tarvel} command: a netcat for Unix-domain stream sockets, and
 * the library's demonstration. {@code tarvel --help} describes it.
 */
public final class Tarvel {
    static final int OK = 0;
    static final int FAILED = 1;
    static final int USAGE = 2;

    private static final int S_IFMT = 0170000;
    private static final int S_IFSOCK = 0140000;

    private final InputStream stdin;
    private final OutputStream stdout;
    private final PrintStream stderr;

    private Tarvel(InputStream stdin, OutputStream stdout, PrintStream stderr) {
        this.stdin = stdin;
        this.stdout = stdout;
        this.stderr = stderr;
    }

    /**
     * Runs the command and exits with its status: 0 when done, 1 after a
     * runtime error, 2 after a usage error; SIGINT and SIGTERM end it with
     * the JVM's 130 and 143.
     *
     * @param args the command line, as {@code tarvel --help} describes it
     */
    public static void main(String[] args) {
        // Unbuffered, and a failed write throws, where System.out would note it and go on.
        OutputStream stdout = new FileOutputStream(FileDescriptor.out);
        System.exit(run(args, standardInput(), stdout, System.err));
    }

    /**
     * Standard input, or an empty stream if the process started with
     * descriptor 0 closed. The JVM then reuses descriptor 0 for a file of its
     * own before main runs (the run-time image {@code lib/modules} is the
     * first it keeps open), and that file must not be sent to the peer. So
     * descriptor 0 counts as closed when it is not open at all, or when it
     * is a file of the Java installation or the file this program runs from:
     * nobody gives tarvel those as input. (bin/tarvel, which can tell for
     * sure, hands the JVM /dev/null in place of a closed standard input.)
     */
    static InputStream standardInput() {
        Path target;
        try {
            target = Files.readSymbolicLink(Path.of("/proc/self/fd/0"));
        } catch (NoSuchFileException closed) {
            return InputStream.nullInputStream();
        } catch (IOException | UnsupportedOperationException noProc) {
            return new FileInputStream(FileDescriptor.in);  // cannot tell: take it as it is
        }
        return isOwnFile(target) ? InputStream.nullInputStream() : new FileInputStream(FileDescriptor.in);
    }

    private static boolean isOwnFile(Path target) {
        if (!target.isAbsolute() || !Files.isRegularFile(target)) {
            return false;  // a pipe, socket or terminal: "pipe:[1234]", /dev/pts/0
        }
        try {
            Path javaHome = Path.of(System.getProperty("java.home")).toRealPath();
            Path program = Path.of(Tarvel.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toRealPath();
            return target.startsWith(javaHome) || target.startsWith(program);
        } catch (IOException | RuntimeException | URISyntaxException e) {
            return false;
        }
    }

    /** Runs the command with the given standard streams and returns the exit status. */
    static int run(String[] args, InputStream stdin, OutputStream stdout, PrintStream stderr) {
        CommandLine commandLine;
        try {
            commandLine = CommandLine.parse(List.of(args));
        } catch (CommandLine.UsageException e) {
            report(stderr, e.getMessage());
            if (e.showSynopsis()) {
                stderr.print(CommandLine.SYNOPSIS);
                stderr.println("Try 'tarvel --help' for more.");
            }
            return USAGE;
        }
        Tarvel tarvel = new Tarvel(stdin, stdout, stderr);
        try {
            return switch (commandLine.command()) {
                case HELP -> tarvel.help();
                case DEMO -> tarvel.demo();
                case CONNECT -> tarvel.connect(commandLine);
                case LISTEN -> tarvel.listen(commandLine);
            };
        } catch (UnsatisfiedLinkError e) {
            report(stderr, e.getMessage());
            return FAILED;
        }
    }

    static void report(PrintStream stderr, String message) {
        stderr.println("tarvel: " + message);
    }

    private int help() {
        try {
            stdout.write(CommandLine.HELP.getBytes(StandardCharsets.UTF_8));
            stdout.flush();
            return OK;
        } catch (IOException e) {
            report(stderr, "standard output: " + e.getMessage());
            return FAILED;
        }
    }

    private int demo() {
        PrintStream out = new PrintStream(stdout, true, StandardCharsets.UTF_8);
        try {
            Demo.run(out);
        } catch (IOException e) {
            report(stderr, "demo: " + e.getMessage());
            return FAILED;
        }
        return out.checkError() ? FAILED : OK;
    }

    private int connect(CommandLine commandLine) {
        UnixSocketAddress address = commandLine.address();
        UnixSocket socket;
        try {
            socket = UnixSocket.connect(address);
        } catch (IOException e) {
            report(stderr, "cannot connect to " + address + ": " + reasonOf(e));
            return FAILED;
        }
        if (commandLine.credentials()) {
            try {
                socket.sendCredentials((byte) 0);
            } catch (IOException e) {
                report(stderr, address + ": cannot send credentials: " + e.getMessage());
                closeQuietly(socket);
                return FAILED;
            }
        }
        Relay relay = new Relay(stdin, stdout, stderr, commandLine.graceMillis(), false);
        return relay.relay(socket) ? OK : FAILED;
    }

    private int listen(CommandLine commandLine) {
        if (commandLine.inherited()) {
            return listenInherited(commandLine);
        }
        UnixSocketAddress address = commandLine.address();
        UnixServerSocket server;
        try {
            server = commandLine.replaceStale()
                    ? UnixServerSocket.bind(address, commandLine.backlog(), commandLine.mode(), BindOption.DELETE_ON_CLOSE,
                            BindOption.REPLACE_STALE_SOCKET)
                    : UnixServerSocket.bind(address, commandLine.backlog(), commandLine.mode(), BindOption.DELETE_ON_CLOSE);
        } catch (IOException e) {
            boolean inUse = e instanceof UnixIOException u && u.errno() == Errno.EADDRINUSE;
            report(stderr, "cannot listen on " + address + ": " + reasonOf(e)
                    + (inUse ? whatIsThere(address, commandLine.replaceStale(), e.getCause()) : ""));
            return FAILED;
        }
        return serve(server, commandLine);
    }

    /**
     * listen --inherited: the socket that systemd passed, a listening one
     * (Accept=no) served as a bound one is, or one connection (Accept=yes)
     * relayed.
     */
    private int listenInherited(CommandLine commandLine) {
        UnixServerSocket server;
        try {
            server = UnixServerSocket.inherited(commandLine.inheritedName());
        } catch (IOException notListening) {
            if (commandLine.inheritedName() != null) {
                report(stderr, "cannot take the inherited socket: " + notListening.getMessage());
                return FAILED;
            }
            UnixSocket connection;
            try {
                connection = UnixSocket.inherited();
            } catch (IOException notConnected) {
                report(stderr, "cannot take the inherited socket: " + notListening.getMessage());
                return FAILED;
            }
            Relay relay = new Relay(stdin, stdout, stderr, commandLine.graceMillis(), false);
            return greet(connection, commandLine.credentials()) && relay.relay(connection) ? OK : FAILED;
        }
        return serve(server, commandLine);
    }

    /** Accepts on {@code server} and relays each connection until done. */
    private int serve(UnixServerSocket server, CommandLine commandLine) {
        UnixSocketAddress address = server.address();
        // Ctrl-C or a kill ends the process; closing the server first removes its socket file.
        Thread closeOnExit = new Thread(() -> closeQuietly(server), "tarvel-close");
        Runtime.getRuntime().addShutdownHook(closeOnExit);
        try {
            report(stderr, "listening on " + address);
            Relay relay = new Relay(stdin, stdout, stderr, commandLine.graceMillis(), commandLine.keep());
            while (true) {
                UnixSocket peer;
                try {
                    peer = server.accept();
                } catch (IOException e) {
                    if (server.isClosed()) {
                        return OK;  // closed on the way out
                    }
                    report(stderr, address + ": accept: " + e.getMessage());
                    return FAILED;
                }
                boolean ok = greet(peer, commandLine.credentials()) && relay.relay(peer);
                if (!commandLine.keep()) {
                    return ok ? OK : FAILED;
                }
            }
        } finally {
            try {
                Runtime.getRuntime().removeShutdownHook(closeOnExit);
            } catch (IllegalStateException shuttingDown) {
                // the hook closes the server
            }
            closeQuietly(server);
        }
    }

    /**
     * For an address in use: why --replace-stale left the file, as the bind
     * said; without it, what holds the address and whether it would help.
     */
    private static String whatIsThere(UnixSocketAddress address, boolean replaceStale, Throwable notReplaced) {
        if (notReplaced != null) {
            String prefix = address.name() + " was not replaced: ";
            String message = String.valueOf(notReplaced.getMessage());
            return " (not replaced: " + (message.startsWith(prefix) ? message.substring(prefix.length()) : message) + ")";
        }
        if (address.isAbstract()) {
            return "";
        }
        int mode;
        try {
            mode = (Integer) Files.getAttribute(Path.of(address.name()), "unix:mode", LinkOption.NOFOLLOW_LINKS);
        } catch (IOException | RuntimeException cannotTell) {
            return "";
        }
        if ((mode & S_IFMT) != S_IFSOCK) {
            return " (it is not a socket, and tarvel does not replace it)";
        }
        return replaceStale
                ? " (something listens on it)"
                : " (--replace-stale removes a socket file that nothing listens on)";
    }

    /** Prints who connected and, with credentials asked for, the first byte and what came with it. */
    private boolean greet(UnixSocket peer, boolean credentials) {
        try {
            if (credentials) {
                // Before anything is printed, so that bytes sent in answer to the line below carry credentials.
                peer.setPassCredentials(true);
            }
            report(stderr, "connection from " + peer.peerCredentials());
            if (credentials) {
                CredentialsMessage message = peer.receiveCredentials();
                report(stderr, "credentials byte " + (message.data() & 0xFF) + describe(message.credentials()));
            }
            return true;
        } catch (IOException e) {
            report(stderr, peer.address() + ": " + (credentials ? "credentials: " : "") + e.getMessage());
            closeQuietly(peer);
            return false;
        }
    }

    private static String describe(Optional<Credentials> credentials) {
        return credentials.map(c -> " from " + c).orElse(", no credentials with it");
    }

    /** What went wrong, without the address that the tool's own words name already. */
    private static String reasonOf(IOException e) {
        return e instanceof UnixIOException u ? u.reason() : e.getMessage();
    }

    private static void closeQuietly(Closeable closeable) {
        try {
            closeable.close();
        } catch (IOException ignored) {
            // the descriptor is released whatever close reports
        }
    }
}
