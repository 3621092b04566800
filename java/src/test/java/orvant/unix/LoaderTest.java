package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.UnaryOperator;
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
        return runChildWithResources(null, workingDirectory, properties);
    }

    /** The same, with the directory {@code resourcesFirst} (if not null) ahead of the class path: its resources win. */
    static List<String> runChildWithResources(Path resourcesFirst, Path workingDirectory, String... properties)
            throws Exception {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.add("--enable-native-access=ALL-UNNAMED");  // else JDK 24 and later warn as the library loads
        // The VM's own warnings (a failed dlopen prints one) go to stderr, apart from what the child says.
        command.add("-XX:+DisplayVMOutputToStderr");
        command.add("-cp");
        // The suite's class path: Surefire's, or the one a plain launcher is given.
        String classPath = System.getProperty("tarvel.test.classpath",
                System.getProperty("surefire.test.class.path", System.getProperty("java.class.path")));
        command.add(resourcesFirst == null ? classPath : resourcesFirst + File.pathSeparator + classPath);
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
        return libraryInTheBuild(NativeLibrary.PLATFORM);
    }

    /** The build's library, or the one the jar carries for {@code platform}. */
    static Path libraryInTheBuild(String platform) throws URISyntaxException {
        return Paths.get(LoaderTest.class.getResource(NativeLibrary.resource(platform, NativeLibrary.FILE)).toURI());
    }

    /** The build's second library, which the jar carries beside the first. */
    static Path sysLibraryInTheBuild() throws URISyntaxException {
        return Paths.get(LoaderTest.class.getResource(NativeLibrary.SYS_RESOURCE).toURI());
    }

    /** A copy of the build's library in {@code dir}, changed by {@code change}. */
    static Path changedCopy(Path dir, String name, UnaryOperator<byte[]> change) throws Exception {
        return Files.write(dir.resolve(name), change.apply(Files.readAllBytes(libraryInTheBuild())));
    }

    /** The ELF header's section header offset, count and name index cleared: the loader needs none of them. */
    static byte[] withoutSectionHeaders(byte[] library) {
        ByteBuffer header = ByteBuffer.wrap(library).order(ByteOrder.LITTLE_ENDIAN);
        header.putLong(40, 0).putShort(60, (short) 0).putShort(62, (short) 0);
        return library;
    }

    /** The first occurrence of {@code name} as a whole string (in .dynstr, which comes before .strtab) spelt otherwise. */
    static byte[] withNameRespelt(byte[] library, String name, String respelt) {
        String text = new String(library, StandardCharsets.ISO_8859_1);
        int at = text.indexOf("\0" + name + "\0") + 1;
        assertTrue(at > 0, name + " is in the library's strings");
        System.arraycopy(respelt.getBytes(StandardCharsets.ISO_8859_1), 0, library, at, respelt.length());
        return library;
    }

    static byte[] withByte(byte[] library, int offset, int value) {
        library[offset] = (byte) value;
        return library;
    }

    static Stream<Arguments> loadableCopies() {
        return Stream.of(
                Arguments.of("the build's copy", (UnaryOperator<byte[]>) library -> library),
                // Its dynamic symbols are then found through the dynamic section and its GNU hash table.
                Arguments.of("a copy without section headers", (UnaryOperator<byte[]>) LoaderTest::withoutSectionHeaders));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("loadableCopies")
    void thePropertyLoadsTheCopyItNames(String label, UnaryOperator<byte[]> change) throws Exception {
        Path library = changedCopy(dir, "libtarvel.so", change);
        Files.copy(sysLibraryInTheBuild(), dir.resolve(NativeLibrary.SYS_FILE));
        List<String> lines = runChild(dir, "-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + library);
        assertEquals(List.of("attempt 1: loaded, read 42", "attempt 2: loaded, read 42"), lines);
    }

    /** The second library comes from beside the one the property names, and is read as carefully. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"missing", "truncated"})
    void thePropertysLibraryNeedsItsSecondBesideIt(String sys) throws Exception {
        Path library = changedCopy(dir, "libtarvel.so", UnaryOperator.identity());
        Path beside = dir.resolve(NativeLibrary.SYS_FILE);
        String reason = "there is no such file";
        if (sys.equals("truncated")) {
            Files.write(beside, Arrays.copyOf(Files.readAllBytes(sysLibraryInTheBuild()), 0x1100));
            reason = "it is truncated: it has " + 0x1100 + " bytes";
        }
        List<String> lines = runChild(dir, "-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + library);
        assertEquals(2, lines.size(), String.join("\n", lines));
        assertTrue(lines.get(0).startsWith("attempt 1: java.lang.UnsatisfiedLinkError: cannot load libtarvelsys.so; tried "
                + beside + " (beside " + library + " (from -D" + NativeLibrary.LIBRARY_PROPERTY + ")): " + reason), lines.get(0));
        assertEquals("attempt 2: " + lines.get(0).substring("attempt 1: ".length()), lines.get(1));
    }

    /** Makes a file in the given directory, or returns null when this machine has nothing to make it from. */
    interface FileMaker {
        Path make(Path dir) throws Exception;
    }

    static final Map<String, String> MACHINES = Map.of("linux-x86_64", "x86-64", "linux-aarch64", "AArch64");

    /** The case, how to make the file, and what the failure must say about it. */
    static Stream<Arguments> badLibraries() throws Exception {
        long length = Files.size(libraryInTheBuild());
        String otherPlatform = NativeLibrary.PLATFORMS.stream().filter(p -> !p.equals(NativeLibrary.PLATFORM)).findFirst()
                .orElseThrow();
        boolean otherCarried = NativeLibrary.carried().contains(otherPlatform);
        return Stream.of(
                Arguments.of("cut inside the ELF header",
                        (FileMaker) d -> changedCopy(d, "cut.so", library -> Arrays.copyOf(library, 40)),
                        "it is 40 bytes long, too short for an ELF header (64 bytes)"),
                Arguments.of("cut inside the program headers",
                        (FileMaker) d -> changedCopy(d, "cut.so", library -> Arrays.copyOf(library, 100)),
                        "it is truncated: it has 100 bytes, but should have at least " + length),
                // The dynamic loader maps the segment past the file's end: a SIGBUS as it touches it.
                Arguments.of("cut inside a loaded segment",
                        (FileMaker) d -> changedCopy(d, "cut.so", library -> Arrays.copyOf(library, 0x1100)),
                        "it is truncated: it has " + 0x1100 + " bytes, but should have at least " + length),
                Arguments.of("a text file", (FileMaker) d -> Files.writeString(d.resolve("text.so"), "not an ELF file\n"),
                        "it is not an ELF file"),
                Arguments.of("another library (zlib)", (FileMaker) d -> zlib(),
                        "it lacks all " + NativeLibrary.entryPoints().size() + " entry points the library needs: "),
                Arguments.of("the library for " + otherPlatform, (FileMaker) d -> otherCarried ? libraryInTheBuild(otherPlatform) : null,
                        "it is an ELF shared object for " + MACHINES.get(otherPlatform) + ", not for "
                                + MACHINES.get(NativeLibrary.PLATFORM)),
                Arguments.of("a 32-bit ELF file", (FileMaker) d -> changedCopy(d, "32.so", library -> withByte(library, 4, 1)),
                        "it is a 32-bit ELF file, not a 64-bit one"),
                Arguments.of("a big-endian ELF file", (FileMaker) d -> changedCopy(d, "be.so", library -> withByte(library, 5, 2)),
                        "it is a big-endian ELF file, not a little-endian one"),
                Arguments.of("an executable", (FileMaker) d -> changedCopy(d, "exec.so", library -> withByte(library, 16, 2)),
                        "it is an ELF executable, not a shared object"),
                Arguments.of("an entry point's name respelt",
                        (FileMaker) d -> changedCopy(d, "respelt.so", library -> withNameRespelt(library, "handleerrno", "handleerrnX")),
                        "it lacks 1 of the 16 entry points the library needs: handleerrno."),
                Arguments.of("the same without section headers",
                        (FileMaker) d -> changedCopy(d, "respelt.so",
                                library -> withoutSectionHeaders(withNameRespelt(library, "throw", "thro_"))),
                        "it lacks 1 of the 16 entry points the library needs: throw."));
    }

    /**
     * The system's zlib, a shared object for this machine that loads without a
     * word and has none of the library's entry points; null if there is none
     * (an emulated JVM finds only the host's).
     */
    static Path zlib() {
        return Stream.of("/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib")
                .map(directory -> Paths.get(directory, "libz.so.1")).filter(Files::isRegularFile)
                .filter(LoaderTest::isForThisMachine).findFirst().orElse(null);
    }

    /** Whether the ELF file's machine (e_machine, at byte 18) is this platform's. */
    static boolean isForThisMachine(Path file) {
        try {
            byte[] header = Files.readAllBytes(file);
            int machine = (header[18] & 0xFF) | (header[19] & 0xFF) << 8;
            return NativeLibrary.ELF_MACHINES.get(NativeLibrary.PLATFORM) == machine;
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }

    /** The file is read before it is loaded: a bad one is one clear error, not a crash or a bare error later. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("badLibraries")
    void aBadLibraryFileIsRefusedBeforeItIsLoaded(String label, FileMaker maker, String reason) throws Exception {
        Path library = maker.make(dir);
        assumeTrue(library != null, "no such file to try here (no zlib, or a jar built for this platform alone)");
        List<String> lines = runChild(dir, "-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + library);
        assertOneClearError(lines, library + " (from -D" + NativeLibrary.LIBRARY_PROPERTY + "): " + reason);
    }

    /** The jar's copies are read the same way: here a truncated one of either that comes first on the class path. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {NativeLibrary.FILE, NativeLibrary.SYS_FILE})
    void aBadCopyInTheJarIsRefusedToo(String file) throws Exception {
        Path resources = dir.resolve("resources");
        String resource = NativeLibrary.resource(file);
        Path copy = resources.resolve(resource.substring(1));
        Files.createDirectories(copy.getParent());
        Files.write(copy, Arrays.copyOf(Files.readAllBytes(Paths.get(LoaderTest.class.getResource(resource).toURI())), 0x1100));
        Path tmpdir = Files.createDirectory(dir.resolve("tmp"));
        List<String> lines = runChildWithResources(resources, dir, "-D" + NativeLibrary.TMPDIR_PROPERTY + "=" + tmpdir);
        assertEquals("left in tmpdir: []", lines.get(lines.size() - 1), String.join("\n", lines));
        assertOneClearError(lines.subList(0, lines.size() - 1), file, "the jar's copy, extracted to " + tmpdir + "/tarvel-");
        assertTrue(lines.get(0).contains("/" + file + ": it is truncated: it has " + 0x1100 + " bytes"), lines.get(0));
    }

    /**
     * A library linked with only the older SysV hash table, its section headers
     * cleared: the dynamic section's DT_HASH gives the number of symbols.
     */
    @Test
    void withoutSectionHeadersTheSysvHashTableCountsTheSymbols() throws Exception {
        Path cc = Stream.of(System.getenv().getOrDefault("PATH", "").split(File.pathSeparator))
                .map(directory -> Paths.get(directory, "cc")).filter(Files::isExecutable).findFirst().orElse(null);
        assumeTrue(cc != null, "no C compiler (cc) on the PATH to link a library with a SysV hash table");
        List<String> names = NativeLibrary.entryPoints();
        Path source = Files.write(dir.resolve("entries.c"),
                names.stream().map(name -> "void " + name + "(void) {}").collect(Collectors.toList()));
        Path library = dir.resolve("libsysv.so");
        ServerProcesses.run(List.of(cc.toString(), "-shared", "-fPIC", "-Wl,--hash-style=sysv", "-o", library.toString(),
                source.toString()), dir, dir.resolve("cc.log"));
        assumeTrue(isForThisMachine(library), "cc builds for another machine than this JVM's (an emulated one)");
        Files.write(library, withoutSectionHeaders(Files.readAllBytes(library)));
        int machine = NativeLibrary.ELF_MACHINES.get(NativeLibrary.PLATFORM);

        ElfLibrary.check(library, machine, names);
        List<String> more = new ArrayList<>(names);
        more.add("not_there");
        UnsatisfiedLinkError error = assertThrows(UnsatisfiedLinkError.class, () -> ElfLibrary.check(library, machine, more));
        assertEquals("it lacks 1 of the 17 entry points the library needs: not_there", error.getMessage());
    }

    /**
     * The natives' names, mangled as JNI does, and the two error functions
     * are the export list that the jar carries: the one the build made from
     * the headers and linked the library with; the same for the second
     * library and its class.
     */
    @Test
    void theEntryPointsAreTheNamesTheLibraryExports() {
        List<String> natives = jniNames(UnixServerSocket.class, UnixSocket.class, USInputStream.class, USOutputStream.class);
        natives.addAll(List.of("throw", "handleerrno"));
        natives.sort(null);
        assertEquals(natives, NativeLibrary.entryPoints());
        assertEquals(16, natives.size());
        assertEquals(jniNames(Libc.class), NativeLibrary.entryPoints(NativeLibrary.SYS_EXPORTS), "the second library's");
    }

    /** The JNI names of the native methods of {@code types}, sorted. */
    private static List<String> jniNames(Class<?>... types) {
        List<String> natives = new ArrayList<>();
        for (Class<?> type : types) {
            List<java.lang.reflect.Method> declared = Arrays.stream(type.getDeclaredMethods())
                    .filter(m -> java.lang.reflect.Modifier.isNative(m.getModifiers())).collect(Collectors.toList());
            for (java.lang.reflect.Method method : declared) {
                boolean overloaded = declared.stream().filter(m -> m.getName().equals(method.getName())).count() > 1;
                natives.add(jniName(method, overloaded));
            }
        }
        natives.sort(null);
        return natives;
    }

    /** The name JNI looks up for a native method: the long one, with the argument types, for an overloaded one. */
    private static String jniName(java.lang.reflect.Method method, boolean overloaded) {
        StringBuilder name = new StringBuilder("Java_").append(jniEscaped(method.getDeclaringClass().getName()))
                .append('_').append(jniEscaped(method.getName()));
        if (overloaded) {
            name.append("__");
            for (Class<?> parameter : method.getParameterTypes()) {
                name.append(jniEscaped(parameter.descriptorString()));
            }
        }
        return name.toString();
    }

    /** JNI's escapes for what these names hold: a dot becomes '_', '_' "_1", an array's '[' "_3". */
    private static String jniEscaped(String text) {
        StringBuilder escaped = new StringBuilder();
        for (char c : text.toCharArray()) {
            if (c == '.') {
                escaped.append('_');
            } else if (c == '_') {
                escaped.append("_1");
            } else if (c == '[') {
                escaped.append("_3");
            } else if (c < 128 && Character.isLetterOrDigit(c)) {
                escaped.append(c);
            } else {
                throw new IllegalArgumentException("no JNI escape here for '" + c + "' in " + text);
            }
        }
        return escaped.toString();
    }

    /**
     * JDK 24 and later under --illegal-native-access=deny: one clear error
     * that says which flag to add, on both attempts, where the JDK alone
     * gives an ExceptionInInitializerError and then a NoClassDefFoundError.
     */
    @Test
    void deniedNativeAccessSaysWhichFlagToAdd() throws Exception {
        assumeTrue(Runtime.version().feature() >= 24, "native access is denied only from JDK 24 on");
        String classPath = System.getProperty("tarvel.test.classpath",
                System.getProperty("surefire.test.class.path", System.getProperty("java.class.path")));
        Process child = new ProcessBuilder(Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "--illegal-native-access=deny", "-cp", classPath, Child.class.getName()).redirectErrorStream(true).start();
        List<String> lines = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8).lines()
                .collect(Collectors.toList());
        assertTrue(child.waitFor(60, TimeUnit.SECONDS), "the child ends");
        assertEquals(0, child.exitValue(), String.join("\n", lines));
        assertEquals(2, lines.size(), String.join("\n", lines));
        String message = lines.get(0).substring("attempt 1: ".length());
        assertTrue(message.startsWith("java.lang.UnsatisfiedLinkError: cannot load libtarvel.so: this JVM denies native access"),
                message);
        assertTrue(message.contains("--enable-native-access=ALL-UNNAMED"), message);
        assertEquals("attempt 2: " + message, lines.get(1), "a later use gets the same error, not another kind");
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
        assertOneClearError(lines, named.replace("{dir}", realDir));
    }

    /** Both attempts got the same UnsatisfiedLinkError, naming {@code named} and the property that loads another copy. */
    static void assertOneClearError(List<String> lines, String named) {
        assertOneClearError(lines, NativeLibrary.FILE, named);
    }

    /** The same for the library file {@code library}. */
    static void assertOneClearError(List<String> lines, String library, String named) {
        assertEquals(2, lines.size(), String.join("\n", lines));
        String prefix = "attempt 1: java.lang.UnsatisfiedLinkError: cannot load " + library + "; tried ";
        assertTrue(lines.get(0).startsWith(prefix), lines.get(0));
        String message = lines.get(0).substring("attempt 1: ".length());
        assertTrue(message.contains(named), message);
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
