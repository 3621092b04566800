package orvant.unix;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * A redis-server of this machine's installation on a Unix socket only ({@code
 * port 0}), with its configuration, working directory and log in a fresh
 * temporary directory and nothing written to disk ({@code save ""}, no
 * append-only file). It runs in the foreground as a child process and is
 * stopped by its pid.
 */
final class RedisServer implements AutoCloseable {
    final Path directory;
    final Path socket;
    private final Process server;

    private RedisServer(Path directory, Path socket, Process server) {
        this.directory = directory;
        this.socket = socket;
        this.server = server;
    }

    /** Skips the calling test, saying why, where redis-server is missing. */
    static Path assumeInstalled() {
        return ServerProcesses.assumeInstalled("redis-server", "/usr/bin", "redis-server");
    }

    static RedisServer start() throws IOException, InterruptedException {
        Path redis = assumeInstalled();
        Path directory = Files.createTempDirectory("tarvel-redis-");
        try {
            Path socket = directory.resolve("redis.sock");
            Path config = Files.writeString(directory.resolve("redis.conf"), String.join("\n",
                    "port 0",
                    "unixsocket " + socket,
                    "unixsocketperm 700",
                    "daemonize no",
                    "dir " + directory,
                    "save \"\"",
                    "appendonly no",
                    "logfile \"\"",
                    ""));
            Path log = directory.resolve("redis.log");
            Process server = ServerProcesses.start(List.of(redis.toString(), config.toString()), directory, log);
            try {
                ServerProcesses.awaitReady(server, () -> ServerProcesses.accepts(socket), log, "redis-server");
            } catch (IOException | RuntimeException | InterruptedException e) {
                ServerProcesses.stop(server.pid(), "KILL", server);
                throw e;
            }
            return new RedisServer(directory, socket, server);
        } catch (IOException | RuntimeException | InterruptedException e) {
            ServerProcesses.deleteTree(directory);
            throw e;
        }
    }

    /** SIGTERM: with no persistence configured the server ends at once, saving nothing. */
    @Override
    public void close() throws IOException, InterruptedException {
        try {
            ServerProcesses.stop(server.pid(), "TERM", server);
        } finally {
            ServerProcesses.deleteTree(directory);
        }
    }
}
