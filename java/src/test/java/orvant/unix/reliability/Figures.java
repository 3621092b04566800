package orvant.unix.reliability;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.stream.Stream;

/** What the reliability tests share: the figures they print, and counts of open descriptors. */
final class Figures {
    private Figures() {
    }

    /** One line of figures; the CI script collects the lines that start so from the test reports. */
    static void print(String test, String figures) {
        System.out.println("tarvel-figures " + test + ": " + figures);
    }

    /**
     * The socket descriptors this process has open now. Tests compare these:
     * the VM may open a file of its own (a jar) at any time, but no socket.
     */
    static int openSockets() {
        try (Stream<Path> entries = Files.list(Paths.get("/proc/self/fd"))) {
            return (int) entries.filter(Figures::isSocket).count();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static boolean isSocket(Path entry) {
        try {
            return Files.readSymbolicLink(entry).toString().startsWith("socket:");
        } catch (IOException e) {
            return false;  // closed while it was listed
        }
    }

    /** The descriptors this process has open now. */
    static int openDescriptors() {
        try (Stream<Path> entries = Files.list(Paths.get("/proc/self/fd"))) {
            return (int) entries.count() - 1;  // less the one that lists them
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
