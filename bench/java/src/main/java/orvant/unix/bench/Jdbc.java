package orvant.unix.bench;

import java.io.IOException;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.util.concurrent.TimeUnit;

import orvant.unix.PostgresServer;

import org.openjdk.jmh.annotations.Benchmark;
import org.openjdk.jmh.annotations.BenchmarkMode;
import org.openjdk.jmh.annotations.Mode;
import org.openjdk.jmh.annotations.OutputTimeUnit;
import org.openjdk.jmh.annotations.Param;
import org.openjdk.jmh.annotations.Scope;
import org.openjdk.jmh.annotations.Setup;
import org.openjdk.jmh.annotations.State;
import org.openjdk.jmh.annotations.TearDown;

/**
 * {@code SELECT 1} through the PostgreSQL JDBC driver, one prepared
 * statement on one connection: a round trip to the server and its backend.
 * {@code tarvel}: the driver's socket from UnixSocketFactory on the server's
 * Unix socket; {@code tcp}: the driver's own TCP socket to the same server on
 * 127.0.0.1. Each trial starts its own server, the tests' fixture.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class Jdbc {
    @Param({"tarvel", "tcp"})
    public String transport;

    private PostgresServer server;
    private Connection connection;
    private PreparedStatement selectOne;

    @Setup
    public void setUp() throws IOException, InterruptedException, SQLException {
        server = PostgresServer.startWithLoopback();
        connection = switch (transport) {
            case "tarvel" -> DriverManager.getConnection(server.url());
            case "tcp" -> DriverManager.getConnection(server.loopbackUrl(), server.loopbackLogin());
            default -> throw new IllegalArgumentException("no transport named " + transport);
        };
        selectOne = connection.prepareStatement("SELECT 1");
    }

    @TearDown
    public void tearDown() throws Exception {
        try (PostgresServer stopped = server; Connection closed = connection) {
            selectOne.close();
        }
    }

    @Benchmark
    public int selectOne() throws SQLException {
        try (ResultSet row = selectOne.executeQuery()) {
            row.next();
            return row.getInt(1);
        }
    }
}
