package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.EADDRINUSE;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.ascii;
import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.assertUnixError;
import static orvant.unix.TestSupport.concat;
import static orvant.unix.TestSupport.contains;
import static orvant.unix.TestSupport.kernelSocketTable;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InvalidObjectException;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.io.ObjectStreamConstants;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import orvant.unix.TestSupport.Connection;
import orvant.unix.TestSupport.Raw;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Socket names: the notation, the length limit in modified UTF-8, and what the kernel makes of a name. */
class AddressTest {
    @TempDir
    Path dir;

    @ParameterizedTest(name = "\"{0}\"")
    @CsvSource({
        "'@app',          true,  'app'",
        "'@',             true,  ''",
        "'@@app',         true,  '@app'",
        "'/run/app.sock', false, '/run/app.sock'",
        "'app.sock',      false, 'app.sock'",
        "'a@b',           false, 'a@b'",
        "'./@app.sock',   false, '@app.sock'",
        "'././@app.sock', false, './@app.sock'",
        "'./app.sock',    false, './app.sock'",
        "'.//@app.sock',  false, './/@app.sock'",
    })
    void parseReadsTheNotationThatToStringWrites(String text, boolean isAbstract, String name) {
        UnixSocketAddress address = UnixSocketAddress.parse(text);
        assertEquals(isAbstract, address.isAbstract());
        assertEquals(name, address.name());
        assertEquals(text, address.toString());
        assertEquals(address, UnixSocketAddress.parse(address.toString()));
    }

    /** Whatever the name, the text that toString writes is read back by parse as the same address. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("addressesOfEveryShape")
    void toStringIsReadBackByParse(UnixSocketAddress address) {
        assertEquals(address, UnixSocketAddress.parse(address.toString()), address.toString());
    }

    static Stream<UnixSocketAddress> addressesOfEveryShape() {
        return Stream.of(
                UnixSocketAddress.path("@relative.sock"), UnixSocketAddress.path("@"), UnixSocketAddress.path("@@x"),
                UnixSocketAddress.path("./@x"), UnixSocketAddress.path("././@x"), UnixSocketAddress.path("./x"),
                UnixSocketAddress.path(".//@x"), UnixSocketAddress.path("/@x"), UnixSocketAddress.path("x/@y"),
                UnixSocketAddress.path("./"), UnixSocketAddress.path("."), UnixSocketAddress.path("/run/app.sock"),
                UnixSocketAddress.abstractName(""), UnixSocketAddress.abstractName("@"), UnixSocketAddress.abstractName("./@x"),
                UnixSocketAddress.abstractName("app"));
    }

    /** Addresses of every shape, and abstract names that would not do as paths, come back from a stream as they were. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("serializableAddresses")
    void serializationKeepsTheAddress(UnixSocketAddress address) throws Exception {
        UnixSocketAddress back = (UnixSocketAddress) deserialize(serialize(address));
        assertEquals(address, back);
        assertEquals(address.isAbstract(), back.isAbstract());
        assertEquals(address.name(), back.name());
    }

    static Stream<UnixSocketAddress> serializableAddresses() {
        return Stream.concat(addressesOfEveryShape(), Stream.of(UnixSocketAddress.abstractName("a\u0000b"),
                UnixSocketAddress.abstractName("\uD83D\uDE00"), UnixSocketAddress.path("x".repeat(107))));
    }

    /**
     * A stream edited by hand (the form flag flipped, or another name put in)
     * names an address that the factories would refuse: reading it fails
     * with their reason.
     */
    static Stream<Arguments> editedStreams() {
        UnixSocketAddress path = UnixSocketAddress.path("/run/app.sock");
        String tooLong = "108 bytes in modified UTF-8, more than the 107";
        return Stream.of(
                Arguments.of("an abstract name with U+0000 read as a path",
                        UnixSocketAddress.abstractName("a\u0000b"), false, "a\u0000b", "holds U+0000"),
                Arguments.of("the empty abstract name read as a path",
                        UnixSocketAddress.abstractName(""), false, "", "an empty path names no file"),
                Arguments.of("an abstract name outside the Basic Multilingual Plane read as a path",
                        UnixSocketAddress.abstractName("\uD83D\uDE00"), false, "\uD83D\uDE00", "outside the Basic Multilingual Plane"),
                Arguments.of("a path renamed to one with U+0000", path, false, "/run/a\u0000b", "holds U+0000"),
                Arguments.of("a path renamed to one with an unpaired surrogate", path, false, "/run/\uD800", "unpaired surrogate"),
                Arguments.of("a path renamed to the empty path", path, false, "", "an empty path names no file"),
                Arguments.of("a path renamed to 108 bytes", path, false, "x".repeat(108), tooLong),
                Arguments.of("an abstract name renamed to 108 bytes", UnixSocketAddress.abstractName("app"), true, "x".repeat(108), tooLong),
                Arguments.of("a path without a name", path, false, null, "a socket address without a name"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("editedStreams")
    void anEditedStreamIsRefusedAsTheFactoriesRefuseItsAddress(String label, UnixSocketAddress original,
            boolean abstractName, String name, String reason) throws Exception {
        byte[] stream = edited(original, abstractName, name);
        InvalidObjectException e = assertThrows(InvalidObjectException.class, () -> deserialize(stream));
        assertTrue(e.getMessage().contains(reason), e.getMessage());
    }

    /** The edit itself yields a readable stream: one that names a valid address gives that address. */
    @Test
    void anEditedStreamThatNamesAValidAddressGivesThatAddress() throws Exception {
        assertEquals(UnixSocketAddress.abstractName("/run/app.sock"),
                deserialize(edited(UnixSocketAddress.path("/run/app.sock"), true, "/run/app.sock")));
        assertEquals(UnixSocketAddress.path("/run/other.sock"),
                deserialize(edited(UnixSocketAddress.abstractName("a\u0000b"), false, "/run/other.sock")));
    }

    /**
     * The address serialized, with its fields replaced. They end the stream:
     * first the flag, one byte, then the name, a string record (TC_STRING,
     * its length, its modified UTF-8) or TC_NULL.
     */
    private static byte[] edited(UnixSocketAddress address, boolean abstractName, String name) throws IOException {
        byte[] stream = serialize(address);
        byte[] fields = concat(new byte[] {(byte) (address.isAbstract() ? 1 : 0)}, stringRecord(address.name()));
        int start = stream.length - fields.length;
        assertArrayEquals(fields, Arrays.copyOfRange(stream, start, stream.length), "the stream ends with the two fields");
        return concat(Arrays.copyOf(stream, start), new byte[] {(byte) (abstractName ? 1 : 0)}, stringRecord(name));
    }

    private static byte[] stringRecord(String text) throws IOException {
        ByteArrayOutputStream record = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(record);
        if (text == null) {
            out.writeByte(ObjectStreamConstants.TC_NULL);
        } else {
            out.writeByte(ObjectStreamConstants.TC_STRING);
            out.writeUTF(text);
        }
        out.flush();
        return record.toByteArray();
    }

    private static byte[] serialize(Object object) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
            out.writeObject(object);
        }
        return bytes.toByteArray();
    }

    private static Object deserialize(byte[] stream) throws IOException, ClassNotFoundException {
        try (ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(stream))) {
            return in.readObject();
        }
    }

    static Stream<Arguments> sameAddresses() {
        return Stream.of(
                Arguments.of(UnixSocketAddress.path("/a/b"), UnixSocketAddress.path(Paths.get("/a/b"))),
                Arguments.of(UnixSocketAddress.path("/a/b"), UnixSocketAddress.parse("/a/b")),
                Arguments.of(UnixSocketAddress.abstractName("a"), UnixSocketAddress.parse("@a")),
                Arguments.of(UnixSocketAddress.abstractName(""), UnixSocketAddress.parse("@")));
    }

    @ParameterizedTest(name = "{0} = {1}")
    @MethodSource("sameAddresses")
    void equalAddressesHaveEqualHashCodes(UnixSocketAddress one, UnixSocketAddress other) {
        assertEquals(one, other);
        assertEquals(other, one);
        assertEquals(one.hashCode(), other.hashCode());
    }

    @Test
    void theFormIsPartOfTheAddress() {
        assertNotEquals(UnixSocketAddress.path("app"), UnixSocketAddress.abstractName("app"));
        assertNotEquals(UnixSocketAddress.abstractName("app"), UnixSocketAddress.path("app"));
        assertNotEquals(UnixSocketAddress.path("/a"), UnixSocketAddress.path("/b"));
        assertNotEquals(UnixSocketAddress.abstractName("app"), "@app");
    }

    @Test
    void anEmptyPathIsRefusedBecauseTheKernelWouldReadItAsTheEmptyAbstractName() {
        assertThrows(IllegalArgumentException.class, () -> UnixSocketAddress.path(""));
        assertThrows(IllegalArgumentException.class, () -> UnixSocketAddress.path(Paths.get("")));
        assertThrows(IllegalArgumentException.class, () -> UnixSocketAddress.parse(""));
    }

    @Test
    void nullIsRefused() {
        assertThrows(NullPointerException.class, () -> UnixSocketAddress.path((String) null));
        assertThrows(NullPointerException.class, () -> UnixSocketAddress.path((Path) null));
        assertThrows(NullPointerException.class, () -> UnixSocketAddress.abstractName(null));
        assertThrows(NullPointerException.class, () -> UnixSocketAddress.parse(null));
    }

    /**
     * Each character repeated as often as fits in 107 bytes of modified UTF-8,
     * then once more, which makes 108 bytes for every one of them.
     */
    @ParameterizedTest(name = "U+{0} ({1} bytes each), abstract={2}")
    @CsvSource({
        "0061,  1, false", "0061,  1, true",
        "00e9,  2, false", "00e9,  2, true",
        "20ac,  3, false", "20ac,  3, true",
    })
    void theLimitIs107BytesOfModifiedUtf8(String codePoint, int bytesEach, boolean isAbstract) throws Exception {
        String character = Character.toString(Integer.parseInt(codePoint, 16));
        int fitting = UnixSocketAddress.MAX_NAME_BYTES / bytesEach;
        String longest = character.repeat(fitting);
        assertEquals(fitting * bytesEach, UnixSocketAddress.modifiedUtf8Length(longest));
        if (isAbstract || bytesEach == 1) {
            assertEquals(longest, address(longest, isAbstract).name());
        } else {
            // A path of other than ASCII is the file that Java names only in a UTF-8 locale.
            assertEquals("ok\n", TestSupport.runInChildJvm("C.UTF-8", InChildJvm.class, "longest-path", longest));
        }

        String tooLong = longest + character;
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> address(tooLong, isAbstract));
        assertEquals(108, (fitting + 1) * bytesEach, "the table's characters all overshoot by one byte");
        assertTrue(refused.getMessage().contains("108"), refused.getMessage());
        assertTrue(refused.getMessage().contains("107"), refused.getMessage());
    }

    private static UnixSocketAddress address(String name, boolean isAbstract) {
        return isAbstract ? UnixSocketAddress.abstractName(name) : UnixSocketAddress.path(name);
    }

    /** A name of exactly {@code length} ASCII bytes: a path inside the temporary directory, or an abstract name. */
    private String nameOfLength(int length, boolean isAbstract) {
        String prefix = isAbstract ? "tarvel-test-" + ProcessHandle.current().pid() + "-" : dir + "/";
        String name = prefix + "x".repeat(length - prefix.length());
        assertEquals(length, name.length());
        return name;
    }

    @ParameterizedTest(name = "abstract={0}")
    @ValueSource(booleans = {false, true})
    void aNameOf107BytesBindsAndConnects(boolean isAbstract) throws Exception {
        UnixSocketAddress address = address(nameOfLength(107, isAbstract), isAbstract);
        try (Connection c = Connection.open(address)) {
            assertConnected(c.client(), c.peer());
        }
    }

    static Stream<Arguments> namesThatModifiedUtf8Writes() {
        return Stream.of(
                Arguments.of("U+0000", "a\u0000b", concat(ascii("a"), new byte[] {(byte) 0xC0, (byte) 0x80}, ascii("b"))),
                Arguments.of("U+1F600", "x\ud83d\ude00y", concat(ascii("x"),
                        new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0xBD, (byte) 0xED, (byte) 0xB8, (byte) 0x80}, ascii("y"))));
    }

    /**
     * The library itself writes a path in modified UTF-8: the file's name
     * holds those bytes, which no standard-UTF-8 name equals. Java lists the
     * directory in its file-name encoding, so the case runs where that is UTF-8.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("namesThatModifiedUtf8Writes")
    void theLibraryWritesAPathInModifiedUtf8(String label, String fileName, byte[] nameBytes) throws Exception {
        assertEquals("ok\n", TestSupport.runInChildJvm("C.UTF-8", InChildJvm.class, "modified-utf8-path", dir.toString(),
                label.equals("U+0000") ? "nul" : "emoji"));
    }

    /**
     * An abstract name takes any characters and is exactly its modified-UTF-8
     * bytes: no zero byte, nothing cut, nothing after; a client that spells it
     * the same way reaches it.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("namesThatModifiedUtf8Writes")
    void anAbstractNameIsItsModifiedUtf8(String label, String name, byte[] nameBytes) throws Throwable {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-test-" + ProcessHandle.current().pid() + "-\u00e9-" + name);
        try (UnixServerSocket server = UnixServerSocket.bind(address);
                UnixSocket client = UnixSocket.connect(UnixSocketAddress.abstractName(address.name()));
                UnixSocket peer = server.accept()) {
            byte[] line = concat(ascii(" @tarvel-test-" + ProcessHandle.current().pid() + "-"),
                    new byte[] {(byte) 0xC3, (byte) 0xA9}, ascii("-"), nameBytes, ascii("\n"));
            assertTrue(contains(kernelSocketTable(), line), "the kernel lists the name with exactly these bytes");
            client.getOutputStream().write(7);
            assertEquals(7, peer.getInputStream().read());
        }
    }

    /** A refused name, and what the refusal must say. */
    interface Attempt {
        UnixSocketAddress make(Path dir) throws Exception;
    }

    static Stream<Arguments> namesNoOtherProgramSpellsSo() {
        String emoji = "\ud83d\ude00";
        return Stream.of(
                Arguments.of("U+0000 in a path", "U+0000 (at index 1)", (Attempt) dir -> UnixSocketAddress.path("a\u0000b.sock")),
                Arguments.of("U+0000 parsed", "U+0000", (Attempt) dir -> UnixSocketAddress.parse("x\u0000")),
                Arguments.of("an emoji in a path", "U+1F600 (at index 2), a character outside the Basic Multilingual Plane",
                        (Attempt) dir -> UnixSocketAddress.path("x/" + emoji + ".sock")),
                Arguments.of("an unpaired high surrogate", "the unpaired surrogate U+D800",
                        (Attempt) dir -> UnixSocketAddress.path("x\ud800y")),
                Arguments.of("an unpaired low surrogate", "the unpaired surrogate U+DC00",
                        (Attempt) dir -> UnixSocketAddress.parse("\udc00")),
                Arguments.of("a listed file name that is not valid in the file-name encoding", "is not valid in",
                        (Attempt) dir -> UnixSocketAddress.path(fileNamedWithBytes(dir, (byte) 'c', (byte) 0xE9))),
                Arguments.of("a path of another file system", "not a path of the default file system",
                        (Attempt) dir -> {
                            Path zip = dir.resolve("z.zip");
                            try (java.nio.file.FileSystem zipped = java.nio.file.FileSystems.newFileSystem(zip,
                                    java.util.Map.of("create", "true"))) {
                                return UnixSocketAddress.path(zipped.getPath("/s.sock"));
                            }
                        }));
    }

    /** The file that a directory listing gives for a name of raw bytes, made by Python, which can name it. */
    private static Path fileNamedWithBytes(Path dir, byte... name) throws Exception {
        StringBuilder hex = new StringBuilder();
        for (byte b : name) {
            hex.append(String.format("%02x", b));
        }
        Process python = new ProcessBuilder("python3", "-c",
                "import os, sys; open(os.path.join(os.fsencode(sys.argv[1]), bytes.fromhex(sys.argv[2])), 'w').close()",
                dir.toString(), hex.toString()).inheritIO().start();
        assertEquals(0, python.waitFor());
        try (Stream<Path> list = Files.list(dir)) {
            return list.findFirst().orElseThrow();
        }
    }

    /**
     * The kernel would get these in modified UTF-8, which Java's file access
     * and other programs spell otherwise: refused before any file exists, in
     * any locale, in both forms.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("namesNoOtherProgramSpellsSo")
    void aNameThatOtherProgramsSpellOtherwiseIsRefused(String label, String says, Attempt attempt) throws Exception {
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, () -> attempt.make(dir));
        assertTrue(refused.getMessage().contains(says), refused.getMessage());
    }

    /**
     * A Python server's socket at a name with an emoji, spelt in UTF-8: a
     * server of ours with DELETE_ON_CLOSE at "the same" name would bind the
     * modified-UTF-8 file and then, at close, delete Python's. It happens
     * where Java names files in UTF-8.
     */
    @Test
    void anotherProgramsSocketIsNeverTakenForOurs() throws Exception {
        assertEquals("ok\n", TestSupport.runInChildJvm("C.UTF-8", InChildJvm.class, "another-programs-socket", dir.toString()));
    }

    /** A path of characters other than ASCII, in a JVM whose file-name encoding is UTF-8, and in one with no locale. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({"C.UTF-8, utf8-locale-non-ascii-path", ", no-locale-non-ascii-path"})
    void aNonAsciiPathIsTheFileJavaSeesOrRefused(String locale, String scenario) throws Exception {
        assertEquals("ok\n", TestSupport.runInChildJvm(locale, InChildJvm.class, scenario, dir.toString()));
    }

    /** The cases that need a locale of their own; each prints "ok" or throws. */
    static final class InChildJvm {
        public static void main(String[] args) throws Throwable {
            // What the library logs (a stale file it replaced) would go to the output that is compared.
            java.util.logging.Logger.getLogger("orvant.unix").setLevel(java.util.logging.Level.WARNING);
            switch (args[0]) {
                case "longest-path" -> assertEquals(args[1], UnixSocketAddress.path(args[1]).name());
                case "modified-utf8-path" -> pathInModifiedUtf8(Paths.get(args[1]), namesThatModifiedUtf8Writes()
                        .filter(a -> a.get()[0].equals(args[2].equals("nul") ? "U+0000" : "U+1F600")).findFirst().orElseThrow().get());
                case "utf8-locale-non-ascii-path" -> nonAsciiPathInUtf8(Paths.get(args[1]));
                case "no-locale-non-ascii-path" -> nonAsciiPathWithoutLocale(Paths.get(args[1]));
                case "another-programs-socket" -> anotherProgramsSocket(Paths.get(args[1]));
                default -> throw new IllegalArgumentException(args[0]);
            }
            System.out.println("ok");
        }

        private static void pathInModifiedUtf8(Path dir, Object[] row) throws Throwable {
            String fileName = (String) row[1];
            byte[] nameBytes = (byte[]) row[2];
            int fd = Raw.bind(dir + "/" + fileName + ".sock", false);
            try {
                byte[] pathBytes = concat(dir.toString().getBytes(StandardCharsets.UTF_8), ascii("/"), nameBytes, ascii(".sock\n"));
                assertTrue(contains(kernelSocketTable(), pathBytes), "the kernel lists the socket under the modified-UTF-8 bytes");
                byte[] standard = concat(dir.toString().getBytes(StandardCharsets.UTF_8), ascii("/"),
                        fileName.getBytes(StandardCharsets.UTF_8), ascii(".sock\n"));
                assertFalse(contains(kernelSocketTable(), standard), "nor under the standard-UTF-8 bytes");
                // Java reads file names as standard UTF-8, so it sees the same bytes decoded that way.
                assertEquals(List.of(new String(concat(nameBytes, ascii(".sock")), StandardCharsets.UTF_8)), entries(dir));
            } finally {
                Raw.closeServer(fd);
            }
        }

        private static void anotherProgramsSocket(Path dir) throws Exception {
            String name = dir + "/\ud83d\ude00.sock";
            StringBuilder hex = new StringBuilder();
            for (byte b : name.getBytes(StandardCharsets.UTF_8)) {
                hex.append(String.format("%02x", b));
            }
            Process python = new ProcessBuilder("python3", "-u", "-c", String.join("\n",
                    "import os, socket, sys",
                    "path = bytes.fromhex(sys.argv[1])",
                    "s = socket.socket(socket.AF_UNIX)",
                    "s.bind(path)",
                    "s.listen(1)",
                    "print('listening')",
                    "sys.stdin.readline()",
                    "print('exists' if os.path.exists(path) else 'gone')"), hex.toString()).start();
            try {
                java.io.BufferedReader said = new java.io.BufferedReader(
                        new java.io.InputStreamReader(python.getInputStream(), StandardCharsets.US_ASCII));
                assertEquals("listening", said.readLine());
                Throwable attempt = null;
                try {
                    UnixServerSocket.bind(UnixSocketAddress.path(name), BindOption.REPLACE_STALE_SOCKET,
                            BindOption.DELETE_ON_CLOSE).close();
                } catch (Throwable e) {
                    attempt = e;
                }
                python.getOutputStream().write('\n');
                python.getOutputStream().flush();
                assertEquals("exists", said.readLine(), "Python's socket file");
                assertTrue(attempt != null && attempt.getClass() == IllegalArgumentException.class, String.valueOf(attempt));
            } finally {
                python.destroy();
                python.waitFor();
            }
        }

        /** Replacing, serving and removing act on the one file that Java lists. */
        private static void nonAsciiPathInUtf8(Path dir) throws Exception {
            UnixSocketAddress address = UnixSocketAddress.path(dir + "/caf\u00e9.sock");
            UnixServerSocket.bind(address).close();
            assertEquals(List.of("caf\u00e9.sock"), entries(dir), "a stale socket file, under the name Java gives it");
            try (UnixServerSocket server = UnixServerSocket.bind(address, BindOption.REPLACE_STALE_SOCKET, BindOption.DELETE_ON_CLOSE)) {
                assertTrue(contains(kernelSocketTable(), concat(ascii(" " + dir + "/caf"),
                        new byte[] {(byte) 0xC3, (byte) 0xA9}, ascii(".sock\n"))));
                assertEquals(List.of("caf\u00e9.sock"), entries(dir));
                try (UnixSocket client = UnixSocket.connect(UnixSocketAddress.path(dir.resolve("caf\u00e9.sock")));
                     UnixSocket peer = server.accept()) {
                    assertConnected(client, peer);
                }
            }
            assertEquals(List.of(), entries(dir), "gone at close");
        }

        /** Without a UTF-8 locale Java cannot name the file that the kernel would bind: refused before there is one. */
        private static void nonAsciiPathWithoutLocale(Path dir) throws Exception {
            String path = dir + "/caf\u00e9.sock";
            for (java.util.concurrent.Callable<UnixSocketAddress> attempt : List.<java.util.concurrent.Callable<UnixSocketAddress>>of(
                    () -> UnixSocketAddress.path(path), () -> UnixSocketAddress.parse(path))) {
                IllegalArgumentException refused = assertThrows(IllegalArgumentException.class, attempt::call);
                assertTrue(refused.getMessage().contains("'\u00e9' (U+00E9, at index " + (path.length() - 6) + ")"), refused.getMessage());
                assertTrue(refused.getMessage().contains("ANSI_X3.4-1968"), refused.getMessage());
                assertTrue(refused.getMessage().contains("LANG=C.UTF-8"), refused.getMessage());
            }
            assertEquals(List.of(), entries(dir), "no file made");
            // An abstract name has no file to look at: the locale does not matter to it.
            try (Connection c = Connection.open(UnixSocketAddress.abstractName("tarvel-test-" + ProcessHandle.current().pid()
                    + "-caf\u00e9"))) {
                assertConnected(c.client(), c.peer());
            }
        }

        private static List<String> entries(Path dir) throws java.io.IOException {
            try (Stream<Path> list = Files.list(dir)) {
                return list.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
            }
        }
    }

    /** An abstract name makes no file, and the same string as a path is another address. */
    @Test
    void anAbstractNameIsNotAPath() throws Exception {
        String text = dir + "/both.sock";
        UnixSocketAddress abstractName = UnixSocketAddress.abstractName(text);
        UnixSocketAddress path = UnixSocketAddress.path(text);
        try (UnixServerSocket abstractServer = UnixServerSocket.bind(abstractName)) {
            try (Stream<Path> list = Files.list(dir)) {
                assertEquals(0, list.count(), "an abstract name creates no file");
            }
            assertTrue(contains(kernelSocketTable(), ascii("@" + text + "\n")));
            assertUnixError(ENOENT, "connect to " + path + ": No such file or directory", () -> UnixSocket.connect(path));

            try (UnixServerSocket pathServer = UnixServerSocket.bind(path)) {
                assertTrue(TestSupport.isSocket(Paths.get(text)));
                assertTimeoutPreemptively(ofSeconds(10), () -> {
                    try (UnixSocket toAbstract = UnixSocket.connect(abstractName); UnixSocket atAbstract = abstractServer.accept();
                         UnixSocket toPath = UnixSocket.connect(path); UnixSocket atPath = pathServer.accept()) {
                        assertConnected(toAbstract, atAbstract);
                        assertConnected(toPath, atPath);
                    }
                });
            }
        }
    }

    /**
     * The empty abstract name is a name like any other. It is one per machine,
     * so another process running this suite may hold it for a moment: wait for it.
     */
    @Test
    void theEmptyAbstractNameBindsAndConnects() throws Exception {
        UnixSocketAddress empty = UnixSocketAddress.abstractName("");
        UnixServerSocket server = null;
        for (int attempt = 0; server == null; attempt++) {
            try {
                server = UnixServerSocket.bind(empty);
            } catch (UnixIOException e) {
                if (e.errno() != EADDRINUSE || attempt == 100) {
                    throw e;
                }
                Thread.sleep(100);
            }
        }
        try (UnixServerSocket s = server; UnixSocket client = UnixSocket.connect(empty); UnixSocket peer = s.accept()) {
            assertConnected(client, peer);
            assertEquals("@", s.address().toString());
        }
    }
}
