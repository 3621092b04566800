package orvant.unix.bench;

import java.io.IOException;
import java.util.concurrent.TimeUnit;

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
 * A connection's whole life: connect, accept, close both ends. One thread
 * does all four: the listen queue holds the connection until the accept.
 * {@code tarvel-timed} connects tarvel's UnixSocket with a timeout; {@code
 * tarvel-socket} connects the {@code java.net.Socket} of {@code
 * UnixSocketFactory} with a timeout, as a driver does, and {@code
 * tarvel-socket-untimed} the same socket without one.
 */
@State(Scope.Benchmark)
@BenchmarkMode(Mode.Throughput)
@OutputTimeUnit(TimeUnit.SECONDS)
public class ConnectAccept {
    @Param({"tarvel", "tarvel-timed", "tarvel-socket", "tarvel-socket-untimed", "jdk", "junixsocket", "jnr"})
    public String library;

    private Fixture fixture;

    @Setup
    public void setUp() throws IOException {
        fixture = Fixture.open(library);
    }

    @TearDown
    public void tearDown() throws IOException {
        fixture.close();
    }

    @Benchmark
    public void connectAcceptClose() throws IOException {
        Connection client = fixture.library.connect(fixture.socketPath);
        Connection accepted = fixture.listener.accept();
        client.close();
        accepted.close();
    }
}
