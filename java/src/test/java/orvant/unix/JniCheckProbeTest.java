package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;

/**
 * Gives the -Xcheck:jni run one warning that every JDK prints: the scan of
 * that run's VM logs (check-jni-warnings) requires it, which proves that it
 * read what the checker printed, and fails on any other warning.
 */
class JniCheckProbeTest {
    private static int callbacks;

    @Test
    void theCheckerSeesACallWithoutAnExceptionCheck() {
        Path probe = Paths.get(System.getProperty("tarvel.test.jniProbe", "target/native/libtarvel_jni_probe.so"))
                .toAbsolutePath();
        assertTrue(Files.isRegularFile(probe), "no JNI probe at " + probe + " (built by the CMake build of the library)");
        System.load(probe.toString());
        skipExceptionCheck();
        assertEquals(1, callbacks, "the probe's callback ran once");
    }

    private static void callback() {
        callbacks++;
    }

    private static native void skipExceptionCheck();
}
