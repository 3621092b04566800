package orvant.unix;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.HexFormat;
import java.util.List;
import java.util.Optional;
import java.util.Properties;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * A PostgreSQL server of this machine's installation in a fresh temporary
 * directory: no TCP, a Unix socket in that directory and one in the abstract
 * namespace, peer authentication only ({@code local all all peer}), and a
 * role named after the OS user that runs the tests. PostgreSQL refuses to run
 * as root, so under root initdb and the server run as the {@code postgres}
 * user; otherwise as the user itself.
 *
 * <p>For the benchmarks that set tarvel beside TCP, {@link
 * #startWithLoopback()} also listens on 127.0.0.1, on a free port, where
 * only the superuser logs in, with a password made for that server.
 */
public final class PostgresServer implements AutoCloseable {
    static final int PORT = 5432;
    /** A role that may log in, but that no OS user here is: peer authentication refuses it. */
    static final String STRANGER = "tarvel_stranger";
    private static final String SERVER_USER = "postgres";
    private static final AtomicInteger NAMES = new AtomicInteger();

    final Path directory;
    /** The socket file, {@code <directory>/.s.PGSQL.<port>}. */
    public final Path socket;
    /** The same server in the abstract namespace, {@code @tarvel-pg-<pid>-<n>/.s.PGSQL.<port>}. */
    final String abstractSocket;
    private final int port;
    /** The loopback listener's login, or null when there is none. */
    private final Properties loopbackLogin;
    private final Process server;
    private final long postmasterPid;

    private PostgresServer(Path directory, String abstractDirectory, int port, Properties loopbackLogin, Process server,
            long postmasterPid) {
        this.directory = directory;
        this.socket = directory.resolve(".s.PGSQL." + port);
        this.abstractSocket = abstractDirectory + "/.s.PGSQL." + port;
        this.port = port;
        this.loopbackLogin = loopbackLogin;
        this.server = server;
        this.postmasterPid = postmasterPid;
    }

    /** The newest installed server's bin directory (Debian: /usr/lib/postgresql/VERSION/bin). */
    static Optional<Path> binaries() throws IOException {
        Path root = Paths.get("/usr/lib/postgresql");
        if (!Files.isDirectory(root)) {
            return Optional.empty();
        }
        try (Stream<Path> versions = Files.list(root)) {
            return versions.map(v -> v.resolve("bin"))
                    .filter(bin -> Files.isExecutable(bin.resolve("postgres")) && Files.isExecutable(bin.resolve("initdb")))
                    .max(Comparator.comparingInt(bin -> majorVersion(bin.getParent())));
        }
    }

    private static int majorVersion(Path versionDirectory) {
        try {
            return Integer.parseInt(versionDirectory.getFileName().toString().replaceAll("\\..*", ""));
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    /** Skips the calling tests, saying why, where no server can be started. */
    static Path assumeInstalled() throws IOException {
        Optional<Path> bin = binaries();
        assumeTrue(bin.isPresent(), "postgresql is not installed: no /usr/lib/postgresql/*/bin/postgres"
                + " (apt-get install postgresql; .ci/run installs it)");
        assumeTrue(majorVersion(bin.get().getParent()) >= 14,
                "postgresql " + bin.get().getParent().getFileName() + " is older than 14, which first listens on abstract names");
        if (ServerProcesses.isRoot()) {
            assumeTrue(userExists(SERVER_USER), "running as root, but there is no OS user " + SERVER_USER
                    + " to run PostgreSQL as (its package makes one)");
        }
        return bin.get();
    }

    /** A server on its Unix sockets only. */
    static PostgresServer start() throws IOException, InterruptedException {
        return start(false);
    }

    /** A server on its Unix sockets and on 127.0.0.1 (see {@link #loopbackUrl()}). */
    public static PostgresServer startWithLoopback() throws IOException, InterruptedException {
        return start(true);
    }

    private static PostgresServer start(boolean loopback) throws IOException, InterruptedException {
        Path bin = assumeInstalled();
        Path directory = Files.createTempDirectory("tarvel-pg-");
        try {
            if (ServerProcesses.isRoot()) {
                handToServerUser(directory);
            }
            Path data = directory.resolve("data");
            List<String> initdb = new ArrayList<>(List.of(bin.resolve("initdb").toString(), "--pgdata=" + data,
                    "--no-sync", "--encoding=UTF8", "--locale=C", "--auth-local=peer"));
            Properties loopbackLogin = null;
            int port = PORT;
            String pgHba = "local all all peer\n";
            Path passwordFile = directory.resolve("superuser-password");
            if (loopback) {
                loopbackLogin = new Properties();
                loopbackLogin.setProperty("user", ServerProcesses.isRoot() ? SERVER_USER : System.getProperty("user.name"));
                loopbackLogin.setProperty("password", randomPassword());
                writeForServerUser(passwordFile, loopbackLogin.getProperty("password") + "\n");
                initdb.addAll(List.of("--auth-host=scram-sha-256", "--pwfile=" + passwordFile));
                port = freeLoopbackPort();
                pgHba += "host all \"" + loopbackLogin.getProperty("user") + "\" 127.0.0.1/32 scram-sha-256\n";
            } else {
                initdb.add("--auth-host=reject");
            }
            try {
                ServerProcesses.run(asServerUser(initdb.toArray(String[]::new)), directory, directory.resolve("initdb.log"));
            } finally {
                Files.deleteIfExists(passwordFile);
            }
            Files.writeString(data.resolve("pg_hba.conf"), pgHba);
            String abstractDirectory = "@tarvel-pg-" + ProcessHandle.current().pid() + "-" + NAMES.incrementAndGet();
            Path log = directory.resolve("server.log");
            Process server = ServerProcesses.start(asServerUser(bin.resolve("postgres").toString(), "-D", data.toString(),
                    "-c", "listen_addresses=" + (loopback ? "127.0.0.1" : ""),
                    "-c", "unix_socket_directories=" + directory + "," + abstractDirectory,
                    "-c", "port=" + port, "-c", "fsync=off", "-c", "max_connections=40"), directory, log);
            Path pidFile = data.resolve("postmaster.pid");
            int listening = port;
            try {
                ServerProcesses.awaitReady(server, () -> isReady(bin, directory, listening), log, "postgres");
                long pid = Long.parseLong(Files.readAllLines(pidFile).get(0).trim());
                PostgresServer started = new PostgresServer(directory, abstractDirectory, port, loopbackLogin, server, pid);
                started.createRoles(bin);
                return started;
            } catch (IOException | RuntimeException | InterruptedException e) {
                if (Files.exists(pidFile)) {
                    ServerProcesses.stop(Long.parseLong(Files.readAllLines(pidFile).get(0).trim()), "KILL", server);
                }
                server.destroyForcibly().waitFor();
                throw e;
            }
        } catch (IOException | RuntimeException | InterruptedException e) {
            ServerProcesses.deleteTree(directory);
            throw e;
        }
    }

    /** The JDBC URL of the server's database {@code postgres} through tarvel, with the socket file as the factory's argument. */
    public String url() {
        return url(socket.toString());
    }

    /** The JDBC URL of the database {@code postgres} over TCP on 127.0.0.1; log in with {@link #loopbackLogin()}. */
    public String loopbackUrl() {
        if (loopbackLogin == null) {
            throw new IllegalStateException("this server does not listen on 127.0.0.1; start it with startWithLoopback()");
        }
        return "jdbc:postgresql://127.0.0.1:" + port + "/postgres";
    }

    /** The user and password that the loopback listener takes (the driver's connection properties). */
    public Properties loopbackLogin() {
        loopbackUrl();
        Properties copy = new Properties();
        copy.putAll(loopbackLogin);
        return copy;
    }

    static String url(String socketFactoryArg) {
        return "jdbc:postgresql://localhost/postgres?socketFactory=orvant.unix.UnixSocketFactory&socketFactoryArg=" + socketFactoryArg;
    }

    /** Runs SQL as the server's superuser, through psql on the socket. */
    void superuserSql(Path bin, String sql) throws IOException, InterruptedException {
        ServerProcesses.run(asServerUser(bin.resolve("psql").toString(), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                "-h", directory.toString(), "-p", Integer.toString(port), "-d", "postgres", "-c", sql),
                directory, directory.resolve("psql.log"));
    }

    private void createRoles(Path bin) throws IOException, InterruptedException {
        String me = System.getProperty("user.name");
        StringBuilder sql = new StringBuilder("CREATE ROLE " + STRANGER + " LOGIN;");
        if (ServerProcesses.isRoot()) {
            // Not root: initdb made the superuser under the user's own name.
            sql.append(" CREATE ROLE \"").append(me.replace("\"", "\"\"")).append("\" LOGIN;");
        }
        superuserSql(bin, sql.toString());
    }

    private static boolean isReady(Path bin, Path directory, int port) {
        try {
            Process check = ServerProcesses.builder(List.of(bin.resolve("pg_isready").toString(), "-q", "-h",
                    directory.toString(), "-p", Integer.toString(port)), directory, directory.resolve("pg_isready.log")).start();
            return check.waitFor() == 0;
        } catch (IOException e) {
            return false;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    private static String randomPassword() {
        byte[] secret = new byte[24];
        new SecureRandom().nextBytes(secret);
        return HexFormat.of().formatHex(secret);
    }

    /** A file that only the server's user reads (the user itself when not root). */
    private static void writeForServerUser(Path file, String content) throws IOException {
        Files.createFile(file, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        Files.writeString(file, content);
        if (ServerProcesses.isRoot()) {
            UserPrincipalLookupService users = file.getFileSystem().getUserPrincipalLookupService();
            Files.getFileAttributeView(file, PosixFileAttributeView.class).setOwner(users.lookupPrincipalByName(SERVER_USER));
        }
    }

    /** A port free at the moment on 127.0.0.1 (the server takes it soon after). */
    private static int freeLoopbackPort() throws IOException {
        try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return probe.getLocalPort();
        }
    }

    private static List<String> asServerUser(String... command) {
        List<String> line = new ArrayList<>();
        if (ServerProcesses.isRoot()) {
            line.addAll(List.of("runuser", "-u", SERVER_USER, "--"));
        }
        line.addAll(List.of(command));
        return line;
    }

    private static boolean userExists(String name) {
        try {
            Paths.get("/").getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName(name);
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    private static void handToServerUser(Path directory) throws IOException {
        UserPrincipalLookupService users = directory.getFileSystem().getUserPrincipalLookupService();
        PosixFileAttributeView view = Files.getFileAttributeView(directory, PosixFileAttributeView.class);
        view.setOwner(users.lookupPrincipalByName(SERVER_USER));
        GroupPrincipal group = users.lookupPrincipalByGroupName(SERVER_USER);
        view.setGroup(group);
    }

    /** Fast shutdown (SIGINT to the postmaster: sessions are ended), then the directory goes. */
    @Override
    public void close() throws IOException, InterruptedException {
        try {
            ServerProcesses.stop(postmasterPid, "INT", server);
        } finally {
            ServerProcesses.deleteTree(directory);
        }
    }
}
