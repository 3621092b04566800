package orvant.unix;

import static java.time.Duration.ofSeconds;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.ConnectException;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

import redis.clients.jedis.Connection;
import redis.clients.jedis.ConnectionFactory;
import redis.clients.jedis.ConnectionPoolConfig;
import redis.clients.jedis.DefaultJedisClientConfig;
import redis.clients.jedis.Jedis;
import redis.clients.jedis.JedisClientConfig;
import redis.clients.jedis.JedisSocketFactory;
import redis.clients.jedis.Pipeline;
import redis.clients.jedis.Protocol;
import redis.clients.jedis.RedisClient;
import redis.clients.jedis.Response;
import redis.clients.jedis.exceptions.JedisConnectionException;
import redis.clients.jedis.exceptions.JedisDataException;
import redis.clients.jedis.providers.PooledConnectionProvider;

/**
 * Jedis through a {@link JedisSocketFactory} over UnixSocketFactory, against
 * a real redis-server that listens on a Unix socket only: strings, binary
 * values, a pipeline, the server's errors, a pooled RedisClient, the socket
 * timeout that the client configuration sets, and a server that is not there.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class JedisTest {
    private static final JedisClientConfig CONFIG = DefaultJedisClientConfig.builder()
            .connectionTimeoutMillis(2_000).socketTimeoutMillis(5_000).build();
    private static RedisServer redis;

    /**
     * Jedis's socket factory for a Redis server on a Unix socket, as the
     * README shows it: a socket from UnixSocketFactory, with the timeouts of
     * the client's configuration (Jedis reads the socket timeout back from
     * the socket it is given).
     */
    static final class UnixJedisSocketFactory implements JedisSocketFactory {
        private final UnixSocketAddress address;
        private final UnixSocketFactory sockets;
        private final JedisClientConfig config;

        UnixJedisSocketFactory(String address, JedisClientConfig config) {
            this.address = UnixSocketAddress.parse(address);
            this.sockets = new UnixSocketFactory(this.address);
            this.config = config;
        }

        @Override
        public Socket createSocket() {
            try {
                Socket socket = sockets.createSocket();
                socket.setSoTimeout(config.getSocketTimeoutMillis());
                socket.connect(address, config.getConnectionTimeoutMillis());   // a failed connect closes the socket
                return socket;
            } catch (IOException e) {
                throw new JedisConnectionException("cannot connect to " + address, e);
            }
        }
    }

    @BeforeAll
    static void startRedis() throws Exception {
        redis = RedisServer.start();
    }

    @AfterAll
    static void stopRedis() throws Exception {
        if (redis != null) {
            redis.close();
        }
    }

    private static Jedis jedis() {
        return jedis(CONFIG);
    }

    private static Jedis jedis(JedisClientConfig config) {
        return new Jedis(new UnixJedisSocketFactory(redis.socket.toString(), config), config);
    }

    @Test
    void setThenGetOverTheUnixSocket() {
        try (Jedis jedis = jedis()) {
            assertEquals("OK", jedis.set("greeting", "hello over a Unix socket"));
            assertEquals("hello over a Unix socket", jedis.get("greeting"));
            assertEquals(null, jedis.get("no such key"));
            // The server's own view of this connection: a Unix-socket client (flag U) on its socket file.
            String client = jedis.clientInfo();
            assertTrue(client.contains("flags=U "), client);
            assertTrue(client.contains("laddr=" + redis.socket + ":0"), client);
        }
    }

    /** Every byte value, CR LF (the protocol's line end) inside, and a value of a few mebibytes. */
    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {256, 3_000_007})
    void aBinaryValueComesBackByteForByte(int size) {
        byte[] value = new byte[size];
        for (int i = 0; i < size; i++) {
            value[i] = (byte) (i * 31 + i / 256);
        }
        value[size / 2] = '\r';
        value[size / 2 + 1] = '\n';
        byte[] key = {0, (byte) 0xff, '\r', '\n', ' '};
        try (Jedis jedis = jedis()) {
            assertEquals("OK", jedis.set(key, value));
            assertArrayEquals(value, jedis.get(key));
            assertEquals(size, jedis.strlen(key));
        }
    }

    @Test
    void aPipelineOfTwoThousandCommandsAnswersEachInOrder() {
        int count = 1_000;
        try (Jedis jedis = jedis()) {
            Pipeline pipeline = jedis.pipelined();
            List<Response<String>> values = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                pipeline.set("pipelined:" + i, "value " + i);
            }
            for (int i = 0; i < count; i++) {
                values.add(pipeline.get("pipelined:" + i));
            }
            Response<Long> counter = pipeline.incrBy("pipelined:counter", count);
            pipeline.sync();
            for (int i = 0; i < count; i++) {
                assertEquals("value " + i, values.get(i).get());
            }
            assertEquals(count, counter.get());
            assertEquals("value 7", jedis.get("pipelined:7"), "the connection goes on after the pipeline");
        }
    }

    /** The server's error reply arrives as a JedisDataException, and the connection stays usable. */
    @Test
    void aBadCommandsErrorArrivesAndTheConnectionGoesOn() {
        try (Jedis jedis = jedis()) {
            JedisDataException unknown = assertThrows(JedisDataException.class,
                    () -> jedis.sendCommand(() -> "NOSUCHCOMMAND".getBytes(StandardCharsets.US_ASCII), "x"));
            assertTrue(unknown.getMessage().startsWith("ERR unknown command 'NOSUCHCOMMAND'"), unknown.getMessage());
            jedis.set("a string", "x");
            JedisDataException wrongType = assertThrows(JedisDataException.class, () -> jedis.lpush("a string", "y"));
            assertTrue(wrongType.getMessage().startsWith("WRONGTYPE"), wrongType.getMessage());
            assertEquals("PONG", jedis.ping());
        }
    }

    /**
     * A RedisClient whose pool makes its connections through the factory:
     * eight threads at once, then eight connections held at once, each its
     * own client at the server.
     */
    @Test
    void aPooledRedisClientServesEightThreadsAtOnce() throws Exception {
        int threads = 8;
        ConnectionPoolConfig poolConfig = new ConnectionPoolConfig();
        poolConfig.setMaxTotal(threads);
        ConnectionFactory connections = new ConnectionFactory(new UnixJedisSocketFactory(redis.socket.toString(), CONFIG), CONFIG);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try (RedisClient client = RedisClient.builder()
                .connectionProvider(new PooledConnectionProvider(connections, poolConfig)).clientConfig(CONFIG).build()) {
            List<Future<?>> work = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                String key = "thread:" + t;
                work.add(pool.submit(() -> {
                    for (int i = 0; i < 200; i++) {
                        client.set(key, Integer.toString(i));
                        assertEquals(Integer.toString(i), client.get(key));
                    }
                    return null;
                }));
            }
            for (Future<?> done : work) {
                done.get(30, TimeUnit.SECONDS);
            }
            List<Connection> held = new ArrayList<>();
            try {
                Set<Long> ids = new HashSet<>();
                for (int i = 0; i < threads; i++) {
                    Connection connection = client.getPool().getResource();
                    held.add(connection);
                    connection.sendCommand(Protocol.Command.CLIENT, "ID");
                    ids.add(connection.getIntegerReply());
                }
                assertEquals(threads, ids.size(), "each pooled connection is a client of its own");
            } finally {
                held.forEach(Connection::close);
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * A command that the server holds (a blocking pop on an empty list, sent
     * as a plain command, so Jedis keeps its socket timeout) ends with the
     * socket's timeout, and the connection is broken, as over TCP.
     */
    @Test
    void theConfiguredSocketTimeoutEndsACommandThatGetsNoAnswer() {
        JedisClientConfig quick = DefaultJedisClientConfig.builder().socketTimeoutMillis(300).build();
        try (Jedis jedis = jedis(quick)) {
            assertEquals("PONG", jedis.ping());
            JedisConnectionException e = assertTimeoutPreemptively(ofSeconds(10), () -> assertThrows(JedisConnectionException.class,
                    () -> jedis.sendCommand(Protocol.Command.BLPOP, "empty list", "30")));
            assertInstanceOf(SocketTimeoutException.class, e.getCause(), e.toString());
            assertTrue(jedis.isBroken());
        }
    }

    @Test
    void noServerAtThePathIsAConnectionError(@TempDir Path empty) {
        String missing = empty.resolve("redis.sock").toString();
        // Jedis connects in its constructor.
        JedisConnectionException e = assertThrows(JedisConnectionException.class,
                () -> new Jedis(new UnixJedisSocketFactory(missing, CONFIG), CONFIG).close());
        ConnectException cause = assertInstanceOf(ConnectException.class, e.getCause(), e.toString());
        assertTrue(cause.getMessage().contains(missing), cause.getMessage());
        assertEquals(TestSupport.ENOENT, assertInstanceOf(UnixIOException.class, cause.getCause()).errno());
    }
}
