package orvant.unix;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;

/**
 * An nginx of this machine's installation, serving a directory of files on
 * a Unix socket ({@code listen unix:PATH}), with its configuration, pid file,
 * logs and temporary files all in a fresh temporary directory. It runs in the
 * foreground as a child process and is stopped by its pid.
 */
final class NginxServer implements AutoCloseable {
    final Path directory;
    final Path socket;
    private final Process server;

    private NginxServer(Path directory, Path socket, Process server) {
        this.directory = directory;
        this.socket = socket;
        this.server = server;
    }

    /** Skips the calling test, saying why, where nginx is missing. */
    static Path assumeInstalled() {
        return ServerProcesses.assumeInstalled("nginx", "/usr/sbin", "nginx");
    }

    /** Starts nginx serving {@code files} (name to content) from the document root. */
    static NginxServer serving(Map<String, byte[]> files) throws IOException, InterruptedException {
        return serving(files, List.of());
    }

    /**
     * Starts nginx serving {@code files} from the document root, with {@code
     * serverDirectives} (lines such as {@code location /up/ { dav_methods PUT; }})
     * added to its one server block.
     */
    static NginxServer serving(Map<String, byte[]> files, List<String> serverDirectives) throws IOException, InterruptedException {
        Path nginx = assumeInstalled();
        Path directory = Files.createTempDirectory("tarvel-nginx-");
        try {
            Path root = Files.createDirectory(directory.resolve("www"));
            for (Map.Entry<String, byte[]> file : files.entrySet()) {
                Files.write(root.resolve(file.getKey()), file.getValue());
            }
            Path socket = directory.resolve("nginx.sock");
            Path config = Files.writeString(directory.resolve("nginx.conf"), String.join("\n",
                    // As root the workers would otherwise run as nobody, who cannot enter the private directory.
                    ServerProcesses.isRoot() ? "user root;" : "",
                    "daemon off;",
                    "worker_processes 1;",
                    "pid " + directory.resolve("nginx.pid") + ";",
                    "error_log " + directory.resolve("error.log") + " info;",
                    "events { worker_connections 64; }",
                    "http {",
                    "    access_log " + directory.resolve("access.log") + ";",
                    "    client_body_temp_path " + directory.resolve("client_body") + ";",
                    "    proxy_temp_path " + directory.resolve("proxy") + ";",
                    "    fastcgi_temp_path " + directory.resolve("fastcgi") + ";",
                    "    uwsgi_temp_path " + directory.resolve("uwsgi") + ";",
                    "    scgi_temp_path " + directory.resolve("scgi") + ";",
                    "    default_type application/octet-stream;",
                    "    sendfile on;",
                    "    keepalive_timeout 75s;",
                    "    server {",
                    "        listen unix:" + socket + ";",
                    "        root " + root + ";",
                    "        " + String.join("\n        ", serverDirectives),
                    "    }",
                    "}",
                    ""));
            Path log = directory.resolve("nginx.log");
            // -e: the error log of the start-up itself, before the configuration is read.
            Process server = ServerProcesses.start(List.of(nginx.toString(), "-p", directory.toString(),
                    "-c", config.toString(), "-e", directory.resolve("error.log").toString()), directory, log);
            try {
                ServerProcesses.awaitReady(server, () -> ServerProcesses.accepts(socket), log, "nginx");
            } catch (IOException | RuntimeException | InterruptedException e) {
                ServerProcesses.stop(server.pid(), "TERM", server);
                throw e;
            }
            return new NginxServer(directory, socket, server);
        } catch (IOException | RuntimeException | InterruptedException e) {
            ServerProcesses.deleteTree(directory);
            throw e;
        }
    }

    /** Fast shutdown (SIGTERM to the master): open connections end at once. */
    void stop() throws IOException, InterruptedException {
        if (server.isAlive()) {
            ServerProcesses.stop(server.pid(), "TERM", server);
        }
    }

    @Override
    public void close() throws IOException, InterruptedException {
        try {
            stop();
        } finally {
            ServerProcesses.deleteTree(directory);
        }
    }
}
