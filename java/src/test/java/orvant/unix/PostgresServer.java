package orvant.unix;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * A PostgreSQL server of this machine's installation in a fresh temporary
 * directory: no TCP, a Unix socket in that directory and one in the abstract
 * namespace, peer authentication only ({@code local all all peer}), and a
 * role named after the OS user that runs the tests. PostgreSQL refuses to run
 * as root, so under root initdb and the server run as the {@code postgres}
 * user; otherwise as the user itself.
 */
final class PostgresServer implements AutoCloseable {
    static final int PORT = 5432;
    /** A role that may log in, but that no OS user here is: peer authentication refuses it. */
    static final String STRANGER = "tarvel_stranger";
    private static final String SERVER_USER = "postgres";
    private static final AtomicInteger NAMES = new AtomicInteger();

    final Path directory;
    /** The socket file, {@code <directory>/.s.PGSQL.5432}. */
    final Path socket;
    /** The same server in the abstract namespace, {@code @tarvel-pg-<pid>-<n>/.s.PGSQL.5432}. */
    final String abstractSocket;
    private final Process server;
    private final long postmasterPid;

    private PostgresServer(Path directory, String abstractDirectory, Process server, long postmasterPid) {
        this.directory = directory;
        this.socket = directory.resolve(".s.PGSQL." + PORT);
        this.abstractSocket = abstractDirectory + "/.s.PGSQL." + PORT;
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

    static PostgresServer start() throws IOException, InterruptedException {
        Path bin = assumeInstalled();
        Path directory = Files.createTempDirectory("tarvel-pg-");
        try {
            if (ServerProcesses.isRoot()) {
                handToServerUser(directory);
            }
            Path data = directory.resolve("data");
            ServerProcesses.run(asServerUser(bin.resolve("initdb").toString(), "--pgdata=" + data, "--no-sync",
                    "--encoding=UTF8", "--locale=C", "--auth-local=peer", "--auth-host=reject"),
                    directory, directory.resolve("initdb.log"));
            Files.writeString(data.resolve("pg_hba.conf"), "local all all peer\n");
            String abstractDirectory = "@tarvel-pg-" + ProcessHandle.current().pid() + "-" + NAMES.incrementAndGet();
            Path log = directory.resolve("server.log");
            Process server = ServerProcesses.start(asServerUser(bin.resolve("postgres").toString(), "-D", data.toString(),
                    "-c", "listen_addresses=", "-c", "unix_socket_directories=" + directory + "," + abstractDirectory,
                    "-c", "port=" + PORT, "-c", "fsync=off", "-c", "max_connections=40"), directory, log);
            Path pidFile = data.resolve("postmaster.pid");
            try {
                ServerProcesses.awaitReady(server, () -> isReady(bin, directory), log, "postgres");
                long pid = Long.parseLong(Files.readAllLines(pidFile).get(0).trim());
                PostgresServer started = new PostgresServer(directory, abstractDirectory, server, pid);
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
    String url() {
        return url(socket.toString());
    }

    static String url(String socketFactoryArg) {
        return "jdbc:postgresql://localhost/postgres?socketFactory=orvant.unix.UnixSocketFactory&socketFactoryArg=" + socketFactoryArg;
    }

    /** Runs SQL as the server's superuser, through psql on the socket. */
    void superuserSql(Path bin, String sql) throws IOException, InterruptedException {
        ServerProcesses.run(asServerUser(bin.resolve("psql").toString(), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                "-h", directory.toString(), "-p", Integer.toString(PORT), "-d", "postgres", "-c", sql),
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

    private static boolean isReady(Path bin, Path directory) {
        try {
            Process check = ServerProcesses.builder(List.of(bin.resolve("pg_isready").toString(), "-q", "-h",
                    directory.toString(), "-p", Integer.toString(PORT)), directory, directory.resolve("pg_isready.log")).start();
            return check.waitFor() == 0;
        } catch (IOException e) {
            return false;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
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
