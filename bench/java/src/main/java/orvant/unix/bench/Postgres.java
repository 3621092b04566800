package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * A PostgreSQL server of this machine's installation in a fresh temporary
 * directory, reached two ways: a Unix socket in that directory (peer
 * authentication) and TCP on 127.0.0.1 (trust). Under root, initdb and the
 * server run as the postgres user, as PostgreSQL refuses root. Stopped by
 * its pid.
 */
final class Postgres implements Closeable {
    private static final String SERVER_USER = "postgres";
    private static final long WAIT_SECONDS = 60;

    final Path directory;
    final int port;
    private final Process server;
    private final long postmasterPid;

    private Postgres(Path directory, int port, Process server, long postmasterPid) {
        this.directory = directory;
        this.port = port;
        this.server = server;
        this.postmasterPid = postmasterPid;
    }

    /** The socket file, {@code <directory>/.s.PGSQL.<port>}. */
    Path socket() {
        return directory.resolve(".s.PGSQL." + port);
    }

    static Postgres start() throws IOException, InterruptedException {
        Path bin = binaries();
        boolean root = "root".equals(System.getProperty("user.name"));
        Path directory = Files.createTempDirectory("tarvel-bench-pg-");
        if (root) {
            UserPrincipalLookupService users = directory.getFileSystem().getUserPrincipalLookupService();
            PosixFileAttributeView view = Files.getFileAttributeView(directory, PosixFileAttributeView.class);
            view.setOwner(users.lookupPrincipalByName(SERVER_USER));
            view.setGroup(users.lookupPrincipalByGroupName(SERVER_USER));
        }
        Path data = directory.resolve("data");
        run(directory, root, bin.resolve("initdb").toString(), "--pgdata=" + data, "--no-sync", "--encoding=UTF8",
                "--locale=C", "--auth-local=peer", "--auth-host=trust");
        Files.writeString(data.resolve("pg_hba.conf"), "local all all peer\nhost all all 127.0.0.1/32 trust\n");
        int port = freePort();
        Process server = new ProcessBuilder(asServerUser(root, bin.resolve("postgres").toString(), "-D", data.toString(),
                "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + directory, "-c", "port=" + port,
                "-c", "fsync=off")).directory(directory.toFile()).redirectErrorStream(true)
                .redirectOutput(directory.resolve("server.log").toFile()).start();
        Path pidFile = data.resolve("postmaster.pid");
        try {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
            while (!ready(bin, directory, port)) {
                if (!server.isAlive() || System.nanoTime() > deadline) {
                    throw new IOException("postgres did not start; see " + directory.resolve("server.log"));
                }
                Thread.sleep(20);
            }
            if (root) {
                run(directory, true, bin.resolve("psql").toString(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                        directory.toString(), "-p", Integer.toString(port), "-d", "postgres", "-c", "CREATE ROLE root LOGIN");
            }
            return new Postgres(directory, port, server, postmasterPid(pidFile));
        } catch (IOException | RuntimeException | InterruptedException e) {
            if (Files.exists(pidFile)) {
                new Postgres(directory, port, server, postmasterPid(pidFile)).close();
            }
            throw e;
        }
    }

    private static long postmasterPid(Path pidFile) throws IOException {
        return Long.parseLong(Files.readAllLines(pidFile).get(0).trim());
    }

    /** The newest server under /usr/lib/postgresql. */
    private static Path binaries() throws IOException {
        try (Stream<Path> versions = Files.list(Paths.get("/usr/lib/postgresql"))) {
            return versions.map(v -> v.resolve("bin")).filter(bin -> Files.isExecutable(bin.resolve("postgres")))
                    .max(Comparator.comparing(bin -> Integer.parseInt(bin.getParent().getFileName().toString().replaceAll("\\..*", ""))))
                    .orElseThrow(() -> new IOException("postgresql is not installed (apt-get install postgresql)"));
        }
    }

    private static int freePort() throws IOException {
        try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return probe.getLocalPort();
        }
    }

    private static boolean ready(Path bin, Path directory, int port) throws IOException, InterruptedException {
        return new ProcessBuilder(bin.resolve("pg_isready").toString(), "-q", "-h", directory.toString(), "-p",
                Integer.toString(port)).directory(directory.toFile()).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start().waitFor() == 0;
    }

    private static void run(Path directory, boolean root, String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(asServerUser(root, command)).directory(directory.toFile())
                .redirectErrorStream(true).redirectOutput(directory.resolve(Paths.get(command[0]).getFileName() + ".log").toFile())
                .start();
        if (!process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS) || process.exitValue() != 0) {
            process.destroyForcibly();
            throw new IOException(String.join(" ", command) + " failed; see its log in " + directory);
        }
    }

    private static List<String> asServerUser(boolean root, String... command) {
        List<String> line = new ArrayList<>();
        if (root) {
            line.addAll(List.of("runuser", "-u", SERVER_USER, "--"));
        }
        line.addAll(List.of(command));
        return line;
    }

    /** Fast shutdown (SIGINT to the postmaster), then the directory goes. */
    @Override
    public void close() throws IOException {
        try {
            if (server.isAlive()) {
                new ProcessBuilder("kill", "-s", "INT", Long.toString(postmasterPid)).inheritIO().start().waitFor();
                if (!server.waitFor(WAIT_SECONDS, TimeUnit.SECONDS)) {
                    throw new IOException("postgres (pid " + postmasterPid + ") did not stop");
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        try (Stream<Path> walk = Files.walk(directory)) {
            for (Path path : (Iterable<Path>) walk.sorted(Comparator.reverseOrder())::iterator) {
                Files.deleteIfExists(path);
            }
        }
    }
}
