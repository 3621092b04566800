package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.security.MessageDigest;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.HashSet;
import java.util.List;
import java.util.Properties;
import java.util.Set;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The PostgreSQL JDBC driver through UnixSocketFactory, against a real server
 * that listens on Unix sockets only and trusts the kernel's word on who
 * connects (peer authentication): no password anywhere.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class PostgresqlTest {
    private static PostgresServer server;

    @BeforeAll
    static void startServer() throws Exception {
        server = PostgresServer.start();
    }

    @AfterAll
    static void stopServer() throws Exception {
        if (server != null) {
            server.close();
        }
    }

    /** The URL forms: the socket file, an abstract name, and no socketFactoryArg at all (the system property). */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"socket file", "abstract name", "system property"})
    void theUrlConnectsAsTheOsUserWithoutAPassword(String form) throws Exception {
        String url = switch (form) {
            case "socket file" -> server.url();
            case "abstract name" -> PostgresServer.url(server.abstractSocket);
            default -> "jdbc:postgresql://localhost/postgres?socketFactory=orvant.unix.UnixSocketFactory";
        };
        String before = System.getProperty(UnixSocketFactory.ADDRESS_PROPERTY);
        System.setProperty(UnixSocketFactory.ADDRESS_PROPERTY, server.socket.toString());
        try (Connection connection = DriverManager.getConnection(url);
                ResultSet row = connection.createStatement().executeQuery(
                        "SELECT current_user, inet_client_addr() IS NULL, current_setting('listen_addresses')")) {
            assertTrue(row.next());
            assertEquals(System.getProperty("user.name"), row.getString(1));
            assertTrue(row.getBoolean(2), "a Unix-socket session has no client IP address");
            assertEquals("", row.getString(3), "the server listens on no TCP address");
        } finally {
            if (before == null) {
                System.clearProperty(UnixSocketFactory.ADDRESS_PROPERTY);
            } else {
                System.setProperty(UnixSocketFactory.ADDRESS_PROPERTY, before);
            }
        }
    }

    @Test
    void aTenMebibyteByteaRoundTripsThroughAPreparedStatement() throws Exception {
        byte[] data = TestSupport.pattern(10 << 20, 13);
        byte[] hash = MessageDigest.getInstance("SHA-256").digest(data);
        try (Connection connection = DriverManager.getConnection(server.url());
                PreparedStatement statement = connection.prepareStatement("SELECT b, sha256(b) FROM (SELECT ?::bytea AS b) t")) {
            statement.setBytes(1, data);
            try (ResultSet row = statement.executeQuery()) {
                assertTrue(row.next());
                assertArrayEquals(hash, MessageDigest.getInstance("SHA-256").digest(row.getBytes(1)), "what came back");
                assertArrayEquals(hash, row.getBytes(2), "what the server received");
            }
        }
    }

    @Test
    void eightConnectionsWorkInParallel() throws Exception {
        int connections = 8;
        CyclicBarrier allOpen = new CyclicBarrier(connections);
        ExecutorService pool = Executors.newFixedThreadPool(connections);
        try {
            List<Future<Integer>> backends = new java.util.ArrayList<>();
            for (int i = 0; i < connections; i++) {
                int seed = i;
                backends.add(pool.submit(() -> {
                    try (Connection connection = DriverManager.getConnection(server.url());
                            PreparedStatement statement = connection.prepareStatement("SELECT ?::int * 2, pg_backend_pid()")) {
                        allOpen.await(30, TimeUnit.SECONDS);
                        int backend = 0;
                        for (int round = 0; round < 200; round++) {
                            statement.setInt(1, seed * 1000 + round);
                            try (ResultSet row = statement.executeQuery()) {
                                assertTrue(row.next());
                                assertEquals(2 * (seed * 1000 + round), row.getInt(1));
                                backend = row.getInt(2);
                            }
                        }
                        return backend;
                    }
                }));
            }
            Set<Integer> distinct = new HashSet<>();
            for (Future<Integer> backend : backends) {
                distinct.add(backend.get(50, TimeUnit.SECONDS));
            }
            assertEquals(connections, distinct.size(), "each connection has a backend of its own");
        } finally {
            pool.shutdownNow();
        }
    }

    /** The driver cancels over a second socket from the same factory; the first stays usable. */
    @Test
    void setQueryTimeoutCancelsASleepingQuery() throws Exception {
        try (Connection connection = DriverManager.getConnection(server.url());
                Statement statement = connection.createStatement()) {
            statement.setQueryTimeout(1);
            SQLException e = assertThrows(SQLException.class, () -> statement.executeQuery("SELECT pg_sleep(50)"));
            assertEquals("57014", e.getSQLState(), e.toString());  // query_canceled
            try (ResultSet row = connection.createStatement().executeQuery("SELECT 1")) {
                assertTrue(row.next());
                assertEquals(1, row.getInt(1));
            }
        }
    }

    @Test
    void aTerminatedBackendIsReportedNotWaitedFor() throws Exception {
        try (Connection victim = DriverManager.getConnection(server.url());
                Connection killer = DriverManager.getConnection(server.url())) {
            int pid;
            try (ResultSet row = victim.createStatement().executeQuery("SELECT pg_backend_pid()")) {
                assertTrue(row.next());
                pid = row.getInt(1);
            }
            try (PreparedStatement terminate = killer.prepareStatement("SELECT pg_terminate_backend(?, 20000)")) {
                terminate.setInt(1, pid);
                try (ResultSet row = terminate.executeQuery()) {
                    assertTrue(row.next());
                    assertTrue(row.getBoolean(1), "the backend ended");
                }
            }
            SQLException e = assertThrows(SQLException.class, () -> victim.createStatement().executeQuery("SELECT 1"));
            assertTrue(Set.of("57P01", "08006").contains(e.getSQLState()), e.toString());  // admin_shutdown or connection_failure
            assertTrue(victim.isClosed() || !victim.isValid(5));
        }
    }

    @Test
    void aRoleThatIsNotTheOsUserIsRefusedByTheServer() {
        Properties properties = new Properties();
        properties.setProperty("user", PostgresServer.STRANGER);
        SQLException e = assertThrows(SQLException.class, () -> DriverManager.getConnection(server.url(), properties).close());
        assertEquals("28000", e.getSQLState(), e.toString());  // invalid_authorization_specification
        assertTrue(e.getMessage().contains("Peer authentication failed"), e.getMessage());
    }

    /**
     * A missing socket file: the driver words it as a refused TCP connection
     * to the URL's host and port, and the socket file is named only in its
     * cause, tarvel's ConnectException, whose cause has the errno (what the
     * README's section on errors says to look for).
     */
    @Test
    void aMissingSocketFileIsNamedInTheDriversCause(@org.junit.jupiter.api.io.TempDir java.nio.file.Path empty) {
        java.nio.file.Path missing = empty.resolve(".s.PGSQL.5432");
        SQLException e = assertThrows(SQLException.class,
                () -> DriverManager.getConnection(PostgresServer.url(missing.toString())).close());
        assertEquals("08001", e.getSQLState(), e.toString());  // sqlclient_unable_to_establish_sqlconnection
        assertTrue(e.getMessage().contains("localhost:5432 refused"), e.getMessage());
        java.net.ConnectException cause = org.junit.jupiter.api.Assertions.assertInstanceOf(java.net.ConnectException.class,
                e.getCause());
        assertEquals("connect to " + missing + ": No such file or directory", cause.getMessage());
        assertEquals(Errno.ENOENT, ((UnixIOException) cause.getCause()).errno());
    }
}
