package orvant.unix;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * A stale socket file that the unprivileged user nobody may not remove, and
 * the reason a bind with REPLACE_STALE_SOCKET gives for leaving it. The suite
 * runs as root, whom no directory permission stops, so root prepares the
 * files and the bind runs in a process of nobody's ({@link #asNobody}).
 */
public enum UnremovableStaleFile {
    /** nobody's own socket, in a directory that nobody may not write to (0555). */
    READ_ONLY_DIRECTORY("a directory it may not write to") {
        @Override
        Path create(Path directory) throws IOException {
            Path socket = staleSocket(directory);
            Files.setOwner(socket, users().lookupPrincipalByName(USER));
            Files.setPosixFilePermissions(directory, PosixFilePermissions.fromString("r-xr-xr-x"));
            return socket;
        }

        @Override
        public String reason(Path socket) {
            return "this process may not write to the directory " + socket.getParent() + ", so it may not remove the file";
        }
    },
    /** root's socket in a sticky directory (1777) of root's, as in /tmp. */
    STICKY_DIRECTORY("another user's file in a sticky directory") {
        @Override
        Path create(Path directory) throws IOException {
            Files.setAttribute(directory, "unix:mode", 01777);
            return staleSocket(directory);
        }

        @Override
        public String reason(Path socket) {
            return "it is another user's socket file (uid 0) in the sticky directory " + socket.getParent()
                    + ", which this process may not remove";
        }
    },
    /** root's socket in a directory anyone may write to (0777): removable, but not to be linked by nobody. */
    PROTECTED_HARDLINK("another user's file that fs.protected_hardlinks keeps it from linking") {
        @Override
        Path create(Path directory) throws IOException {
            assumeTrue(Files.readString(Path.of("/proc/sys/fs/protected_hardlinks"), StandardCharsets.US_ASCII).trim().equals("1"),
                    "fs.protected_hardlinks is off: the kernel lets anyone link another user's file");
            Files.setPosixFilePermissions(directory, PosixFilePermissions.fromString("rwxrwxrwx"));
            return staleSocket(directory);
        }

        @Override
        public String reason(Path socket) {
            return "it is another user's socket file (uid 0), and the kernel refuses this process a hard link to it"
                    + " (fs.protected_hardlinks), which the check needs to hold the very file it examines";
        }
    };

    /** The unprivileged user, and its group, that the binds run as. */
    public static final String USER = "nobody";
    public static final String GROUP = "nogroup";

    private final String label;

    UnremovableStaleFile(String label) {
        this.label = label;
    }

    /** Makes the stale socket file in the fresh {@code directory}, and the directory, as this case needs them. */
    abstract Path create(Path directory) throws IOException;

    /** What the bind's EADDRINUSE says after "PATH was not replaced: ". */
    public abstract String reason(Path socket);

    /**
     * Prepares the case under {@code parent} (made searchable to nobody) and
     * returns the stale socket file; skips the test when it cannot run here.
     */
    public Path prepare(Path parent) throws IOException, InterruptedException {
        assumeNobodyCanBeRun();
        Files.setPosixFilePermissions(parent, PosixFilePermissions.fromString("rwx--x--x"));
        Path directory = Files.createDirectory(parent.resolve(name().toLowerCase(Locale.ROOT)));
        return create(directory);
    }

    /** The command, run as nobody, with no groups but nogroup. */
    public static List<String> asNobody(List<String> command) {
        List<String> line = new ArrayList<>(List.of("setpriv", "--reuid=" + USER, "--regid=" + GROUP, "--clear-groups", "--"));
        line.addAll(command);
        return line;
    }

    /**
     * A JVM of nobody's that runs {@code main} with copies of the compiled
     * classes that nobody may read (the checkout may lie in a directory that
     * only its owner may enter, such as root's home, and so may the Maven
     * repository), and without the JNI-checking run's log options: their log
     * directory is root's. Skips the test when nobody cannot run this JVM.
     */
    public static List<String> javaAsNobody(Class<?> main, String... args) throws IOException, InterruptedException {
        Set<String> classPath = new LinkedHashSet<>();
        for (Class<?> c : List.of(main, UnixSocket.class)) {
            try {
                classPath.add(readableCopy(Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI())).toString());
            } catch (URISyntaxException e) {
                throw new IllegalStateException(e);
            }
        }
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        assumeNobodyCanRun(List.of(java, "-version"), "the JVM " + java + " (a directory on the way to it is closed"
                + " to " + USER + ")");
        List<String> command = new ArrayList<>(List.of(java, "--enable-native-access=ALL-UNNAMED", "-cp",
                String.join(":", classPath), main.getName()));
        command.addAll(List.of(args));
        return asNobody(command);
    }

    /** Copies of class directories, one for each, made once: readable to everyone, removed as this JVM ends. */
    private static final java.util.Map<Path, Path> COPIES = new java.util.concurrent.ConcurrentHashMap<>();

    private static synchronized Path readableCopy(Path classes) throws IOException {
        Path copy = COPIES.get(classes);
        if (copy != null) {
            return copy;
        }
        Path root = Files.createTempDirectory("tarvel-for-" + USER + "-");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> deleteTree(root)));
        copy = root.resolve("classes");
        Path target = copy;
        try (java.util.stream.Stream<Path> files = Files.walk(classes)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                Path to = target.resolve(classes.relativize(file).toString());
                if (Files.isDirectory(file)) {
                    Files.createDirectories(to);
                } else {
                    Files.copy(file, to);
                }
            }
        }
        try (java.util.stream.Stream<Path> files = Files.walk(root)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                Files.setPosixFilePermissions(file, PosixFilePermissions.fromString(Files.isDirectory(file) ? "rwxr-xr-x"
                        : "rw-r--r--"));
            }
        }
        COPIES.put(classes, copy);
        return copy;
    }

    private static void deleteTree(Path root) {
        try (java.util.stream.Stream<Path> files = Files.walk(root)) {
            files.sorted(java.util.Comparator.reverseOrder()).forEach(file -> file.toFile().delete());
        } catch (IOException e) {
            // a leftover in the temporary directory harms no one
        }
    }

    /** Runs {@code main} as nobody and returns what it printed; fails if it fails or hangs. */
    static String runAsNobody(Class<?> main, String... args) throws IOException, InterruptedException {
        return TestSupport.runToEnd(new ProcessBuilder(javaAsNobody(main, args)));
    }

    @Override
    public String toString() {
        return label;
    }

    private static void assumeNobodyCanBeRun() throws IOException, InterruptedException {
        assumeNobodyCanRun(List.of("true"), "a process");
    }

    /** Skips the test unless {@code command} runs as nobody; {@code what} names it in the reason. */
    private static void assumeNobodyCanRun(List<String> command, String what) throws IOException, InterruptedException {
        assumeTrue(ServerProcesses.isRoot(), "only root can give a file to nobody and start a process as nobody");
        Process probe;
        try {
            probe = new ProcessBuilder(asNobody(command)).redirectErrorStream(true).start();
        } catch (IOException e) {
            assumeTrue(false, "setpriv is not installed: " + e.getMessage());
            return;
        }
        boolean ended = probe.waitFor(30, TimeUnit.SECONDS);
        if (!ended) {
            probe.destroyForcibly().waitFor();
        }
        String output = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assumeTrue(ended && probe.exitValue() == 0, USER + ":" + GROUP + " cannot run " + what + ": " + output);
    }

    private static Path staleSocket(Path directory) throws IOException {
        Path socket = directory.resolve("stale.sock");
        UnixServerSocket.bind(UnixSocketAddress.path(socket)).close();
        return socket;
    }

    private static UserPrincipalLookupService users() {
        return Path.of("/").getFileSystem().getUserPrincipalLookupService();
    }
}
