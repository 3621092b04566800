package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Loading the library, each case in a JVM of its own (a JVM loads it once),
 * and the noexec check on the mount table.
 */
class LoaderTest {
    @TempDir
    Path dir;

    /** What the child JVM does: use the library twice and say what happened, then list its tmpdir. */
    static final class Child {
        public static void main(String[] args) throws IOException {
            for (int attempt = 1; attempt <= 2; attempt++) {
                UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-loader-" + ProcessHandle.current().pid());
                try (UnixServerSocket server = UnixServerSocket.bind(address);
                     UnixSocket client = UnixSocket.connect(address); UnixSocket peer = server.accept()) {
                    client.getOutputStream().write(42);
                    System.out.println("attempt " + attempt + ": loaded, read " + peer.getInputStream().read());
                } catch (Throwable e) {
                    System.out.println("attempt " + attempt + ": " + e.getClass().getName() + ": " + e.getMessage());
                }
            }
            String tmpdir = System.getProperty(NativeLibrary.TMPDIR_PROPERTY);
            if (tmpdir != null && Files.isDirectory(Paths.get(tmpdir))) {
                try (Stream<Path> entries = Files.list(Paths.get(tmpdir))) {
                    System.out.println("left in tmpdir: " + entries.map(p -> p.getFileName().toString()).sorted()
                            .collect(Collectors.toList()));
                }
            }
        }
    }

    /** Runs {@link Child} with the given -D options in {@code workingDirectory}; returns the lines it printed. */
    static List<String> runChild(Path workingDirectory, String... properties) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.add("--enable-native-access=ALL-UNNAMED");  // else JDK 24 and later warn as the library loads
        // The VM's own warnings (a failed dlopen prints one) go to stderr, apart from what the child says.
        command.add("-XX:+DisplayVMOutputToStderr");
        command.add("-cp");
        // The suite's class path: Surefire's, or the one a plain launcher is given.
        command.add(System.getProperty("tarvel.test.classpath",
                System.getProperty("surefire.test.class.path", System.getProperty("java.class.path"))));
        command.addAll(Arrays.asList(properties));
        command.add(Child.class.getName());
        Path errors = Files.createTempFile(workingDirectory, "child", ".err");
        try {
            Process child = new ProcessBuilder(command).directory(workingDirectory.toFile())
                    .redirectError(errors.toFile()).start();
            String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(child.waitFor(60, TimeUnit.SECONDS), "the child ends");
            assertEquals(0, child.exitValue(), output + Files.readString(errors));
            return output.lines().collect(Collectors.toList());
        } finally {
            Files.delete(errors);
        }
    }

    static Path libraryInTheBuild() throws URISyntaxException {
        return Paths.get(LoaderTest.class.getResource(NativeLibrary.RESOURCE).toURI());
    }

    @Test
    void thePropertyLoadsTheCopyItNames() throws Exception {
        List<String> lines = runChild(dir, "-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + libraryInTheBuild());
        assertEquals(List.of("attempt 1: loaded, read 42", "attempt 2: loaded, read 42"), lines);
    }

    /** The jar's copy goes into a fresh directory under the tmpdir and is gone again once loaded. */
    @Test
    void theExtractedCopyIsDeletedOnceLoaded() throws Exception {
        Path tmpdir = Files.createDirectory(dir.resolve("fresh"));
        List<String> lines = runChild(dir, "-D" + NativeLibrary.TMPDIR_PROPERTY + "=" + tmpdir);
        assertEquals(List.of("attempt 1: loaded, read 42", "attempt 2: loaded, read 42", "left in tmpdir: []"), lines);
        try (Stream<Path> entries = Files.list(tmpdir)) {
            assertEquals(0, entries.count(), "nothing left after the child ended either");
        }
    }

    /** System.load takes only an absolute path: a relative tmpdir is one from the working directory. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"-D" + NativeLibrary.TMPDIR_PROPERTY + "=reltmp", "-D" + NativeLibrary.TMPDIR_PROPERTY + "=.",
        "-Djava.io.tmpdir=reltmp", "-Djava.io.tmpdir=."})
    void aRelativeTmpdirIsTakenFromTheWorkingDirectory(String property) throws Exception {
        Path reltmp = Files.createDirectory(dir.resolve("reltmp"));
        List<String> lines = runChild(dir, property);
        assertEquals(List.of("attempt 1: loaded, read 42", "attempt 2: loaded, read 42"), lines.subList(0, 2), String.join("\n", lines));
        try (Stream<Path> entries = Stream.concat(Files.list(dir), Files.list(reltmp))) {
            assertEquals(List.of(), entries.filter(p -> p.getFileName().toString().startsWith("tarvel-")).collect(Collectors.toList()),
                    "the extracted copy's directory is gone again");
        }
    }

    /** A property, what the failure must name, and what it must not be. */
    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of("a missing file", "-D" + NativeLibrary.LIBRARY_PROPERTY + "={dir}/missing/libtarvel.so",
                        "{dir}/missing/libtarvel.so (from -D" + NativeLibrary.LIBRARY_PROPERTY + ")"),
                Arguments.of("a relative path, named absolute", "-D" + NativeLibrary.LIBRARY_PROPERTY + "=no/libtarvel.so",
                        "{dir}/no/libtarvel.so (from -D" + NativeLibrary.LIBRARY_PROPERTY + ")"),
                Arguments.of("a file that is no library", "-D" + NativeLibrary.LIBRARY_PROPERTY + "={dir}/text.so",
                        "{dir}/text.so (from -D" + NativeLibrary.LIBRARY_PROPERTY + ")"),
                Arguments.of("a missing tmpdir", "-D" + NativeLibrary.TMPDIR_PROPERTY + "={dir}/gone",
                        "the jar's copy, extracted to {dir}/gone: the directory {dir}/gone does not exist"),
                Arguments.of("a tmpdir that is a file", "-D" + NativeLibrary.TMPDIR_PROPERTY + "={dir}/text.so",
                        "the jar's copy, extracted to {dir}/text.so: {dir}/text.so is not a directory"),
                Arguments.of("a missing relative tmpdir, named absolute", "-D" + NativeLibrary.TMPDIR_PROPERTY + "=gone",
                        "the jar's copy, extracted to {dir}/gone: the directory {dir}/gone does not exist"));
    }

    /** One UnsatisfiedLinkError, the same at every use, that says what was tried and how to choose another copy. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void aLibraryThatCannotBeLoadedGivesOneClearError(String label, String property, String named) throws Exception {
        Files.writeString(dir.resolve("text.so"), "not an ELF file");
        String realDir = dir.toRealPath().toString();
        List<String> lines = runChild(dir, property.replace("{dir}", realDir));
        assertEquals(2, lines.size(), String.join("\n", lines));
        String prefix = "attempt 1: java.lang.UnsatisfiedLinkError: cannot load libtarvel.so; tried ";
        assertTrue(lines.get(0).startsWith(prefix), lines.get(0));
        String message = lines.get(0).substring("attempt 1: ".length());
        assertTrue(message.contains(named.replace("{dir}", realDir)), message);
        assertTrue(message.contains("-D" + NativeLibrary.LIBRARY_PROPERTY + "=/path/to/libtarvel.so"), message);
        assertEquals("attempt 2: " + message, lines.get(1), "a later use gets the same error, not another kind");
    }

    /** One mountinfo line: mount point and per-mount options in fields 5 and 6. */
    static String mount(String mountPoint, String options) {
        return "36 25 0:32 / " + mountPoint + " " + options + " shared:1 - tmpfs tmpfs rw,size=1024k";
    }

    static Stream<Arguments> mountTables() {
        String root = mount("/", "rw,relatime");
        return Stream.of(
                Arguments.of("inside a noexec mount", "/tmp/x", true, List.of(root, mount("/tmp", "rw,nosuid,noexec"))),
                Arguments.of("the mount point itself", "/tmp", true, List.of(root, mount("/tmp", "rw,noexec"))),
                Arguments.of("a name that only starts like it", "/tmpfoo/x", false, List.of(root, mount("/tmp", "rw,noexec"))),
                Arguments.of("an exec mount inside a noexec one", "/tmp/exec/a", false,
                        List.of(root, mount("/tmp", "rw,noexec"), mount("/tmp/exec", "rw"))),
                Arguments.of("the same, listed the other way round", "/tmp/exec/a", false,
                        List.of(root, mount("/tmp/exec", "rw"), mount("/tmp", "rw,noexec"))),
                Arguments.of("noexec mounted over an exec mount", "/tmp/a", true,
                        List.of(root, mount("/tmp", "rw"), mount("/tmp", "rw,noexec"))),
                Arguments.of("exec mounted over a noexec mount", "/tmp/a", false,
                        List.of(root, mount("/tmp", "rw,noexec"), mount("/tmp", "rw"))),
                Arguments.of("a mount point with a space", "/mnt/my disk/x", true,
                        List.of(root, mount("/mnt/my\\040disk", "rw,noexec"))),
                Arguments.of("a noexec root", "/srv/x", true, List.of(mount("/", "ro,noexec"))),
                Arguments.of("an exec mount under a noexec root", "/srv/x", false, List.of(mount("/", "noexec"), mount("/srv", "rw"))),
                Arguments.of("lines too short to read", "/x", false, List.of("garbage", "1 2 3")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("mountTables")
    void theMountThatHoldsThePathDecidesNoexec(String label, String path, boolean noexec, List<String> mountinfo) {
        assertEquals(noexec, MountTable.isNoexec(path, mountinfo));
    }
}
