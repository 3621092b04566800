package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.text.MessageFormat;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What the library decides without being asked goes to System.Logger
 * "orvant.unix" (here through java.util.logging, its default backend): the
 * native files it loaded and from where, at DEBUG, and a stale socket file it
 * removed, at INFO. Nothing else is logged.
 */
class LoggingTest {
    @TempDir
    Path dir;

    @Test
    void aReplacedStaleSocketFileIsLoggedAtInfo() throws Exception {
        Path file = dir.resolve("stale.sock");
        UnixSocketAddress address = UnixSocketAddress.path(file);
        UnixServerSocket.bind(address).close();  // the file stays, nobody listening
        List<LogRecord> records = new ArrayList<>();
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord logged) {
                synchronized (records) {
                    records.add(logged);
                }
            }

            @Override
            public void flush() {
            }

            @Override
            public void close() {
            }
        };
        Logger logger = Logger.getLogger("orvant.unix");
        logger.addHandler(handler);
        try (UnixServerSocket server = UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET)) {
            assertEquals(address, server.address());
        } finally {
            logger.removeHandler(handler);
        }
        synchronized (records) {
            assertEquals(1, records.size(), () -> records.toString());
            LogRecord replaced = records.get(0);
            assertEquals(Level.INFO, replaced.getLevel());
            assertEquals("removed the stale socket file " + file + ", on which nothing listened any more, to bind in its"
                    + " place", MessageFormat.format(replaced.getMessage(), replaced.getParameters()));
        }
    }

    /** A fresh JVM with the logger at its finest says which file it loaded, and from where. */
    @Test
    void theLoadedFilesAreLoggedAtDebug() throws Exception {
        Path properties = Files.writeString(dir.resolve("logging.properties"), String.join("\n",
                "handlers=java.util.logging.ConsoleHandler", "java.util.logging.ConsoleHandler.level=ALL",
                "orvant.unix.level=ALL", ""));
        ProcessBuilder builder = TestSupport.childJvm(LoaderTest.Child.class).redirectErrorStream(true);
        builder.command().add(1, "-Djava.util.logging.config.file=" + properties);
        Process child = builder.start();
        String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(child.waitFor(60, TimeUnit.SECONDS), "the child JVM hung");
        for (String file : List.of(NativeLibrary.FILE, NativeLibrary.SYS_FILE)) {
            assertTrue(output.contains("/" + file + ", the jar's " + NativeLibrary.resource(file) + " for "
                    + NativeLibrary.PLATFORM + ", extracted there and deleted again once loaded"), output);
        }
        assertTrue(output.contains("attempt 1: loaded"), output);
    }
}
