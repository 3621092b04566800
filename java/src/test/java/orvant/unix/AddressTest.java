package orvant.unix;

import static java.time.Duration.ofSeconds;
import static orvant.unix.TestSupport.EADDRINUSE;
import static orvant.unix.TestSupport.EINVAL;
import static orvant.unix.TestSupport.ENOENT;
import static orvant.unix.TestSupport.ascii;
import static orvant.unix.TestSupport.assertConnected;
import static orvant.unix.TestSupport.assertUnixError;
import static orvant.unix.TestSupport.concat;
import static orvant.unix.TestSupport.contains;
import static orvant.unix.TestSupport.kernelSocketTable;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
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
    })
    void parseReadsTheNotationThatToStringWrites(String text, boolean isAbstract, String name) {
        UnixSocketAddress address = UnixSocketAddress.parse(text);
        assertEquals(isAbstract, address.isAbstract());
        assertEquals(name, address.name());
        assertEquals(text, address.toString());
        assertEquals(address, UnixSocketAddress.parse(address.toString()));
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
        "0000,  2, false", "0000,  2, true",
        "20ac,  3, false", "20ac,  3, true",
        "1f600, 6, false", "1f600, 6, true",
    })
    void theLimitIs107BytesOfModifiedUtf8(String codePoint, int bytesEach, boolean isAbstract) {
        String character = Character.toString(Integer.parseInt(codePoint, 16));
        int fitting = UnixSocketAddress.MAX_NAME_BYTES / bytesEach;
        String longest = character.repeat(fitting);
        assertEquals(fitting * bytesEach, UnixSocketAddress.modifiedUtf8Length(longest));
        assertEquals(longest, address(longest, isAbstract).name());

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

    /** The address type refuses 108 bytes early; the kernel itself must refuse them too, in both forms. */
    @ParameterizedTest(name = "abstract={0}")
    @ValueSource(booleans = {false, true})
    void aNameOf108BytesReachesTheKernelAndGetsEinval(boolean isAbstract) throws Exception {
        String name = nameOfLength(108, isAbstract);
        assertUnixError(EINVAL, "Invalid argument", () -> Raw.bind(name, isAbstract));
        assertUnixError(EINVAL, "Invalid argument", () -> Raw.connect(name, isAbstract));
        try (Stream<Path> list = Files.list(dir)) {
            assertEquals(0, list.count(), "no file made");
        }
    }

    static Stream<Arguments> namesThatModifiedUtf8Writes() {
        return Stream.of(
                Arguments.of("U+0000", "a\u0000b", concat(ascii("a"), new byte[] {(byte) 0xC0, (byte) 0x80}, ascii("b"))),
                Arguments.of("U+1F600", "x\ud83d\ude00y", concat(ascii("x"),
                        new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0xBD, (byte) 0xED, (byte) 0xB8, (byte) 0x80}, ascii("y"))));
    }

    /** The file's name holds the modified-UTF-8 bytes, which no standard-UTF-8 name equals. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("namesThatModifiedUtf8Writes")
    void aPathIsWrittenInModifiedUtf8(String label, String fileName, byte[] nameBytes) throws Exception {
        String path = dir + "/" + fileName + ".sock";
        byte[] pathBytes = concat(dir.toString().getBytes(StandardCharsets.UTF_8), ascii("/"), nameBytes, ascii(".sock\n"));
        try (Connection c = Connection.open(UnixSocketAddress.path(path))) {
            assertConnected(c.client(), c.peer());
            assertTrue(contains(kernelSocketTable(), pathBytes), "the kernel lists the socket under the modified-UTF-8 bytes");
            byte[] standard = concat(dir.toString().getBytes(StandardCharsets.UTF_8), ascii("/"),
                    fileName.getBytes(StandardCharsets.UTF_8), ascii(".sock\n"));
            assertFalse(contains(kernelSocketTable(), standard), "nor under the standard-UTF-8 bytes");

            List<String> entries;
            try (Stream<Path> list = Files.list(dir)) {
                entries = list.map(p -> p.getFileName().toString()).collect(Collectors.toList());
            }
            // Java reads file names as standard UTF-8, so it sees the same bytes decoded that way.
            assertEquals(List.of(new String(concat(nameBytes, ascii(".sock")), StandardCharsets.UTF_8)), entries);
            assertFalse(entries.contains(fileName + ".sock"));
        }
    }

    /** An abstract name is exactly its modified-UTF-8 bytes: no zero byte, nothing cut, nothing after. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("namesThatModifiedUtf8Writes")
    void anAbstractNameIsWrittenInModifiedUtf8(String label, String name, byte[] nameBytes) throws Exception {
        String prefix = "tarvel-test-" + ProcessHandle.current().pid() + "-\u00e9-";
        UnixSocketAddress address = UnixSocketAddress.abstractName(prefix + name);
        try (Connection c = Connection.open(address)) {
            assertConnected(c.client(), c.peer());
            byte[] line = concat(ascii(" @tarvel-test-" + ProcessHandle.current().pid() + "-"),
                    new byte[] {(byte) 0xC3, (byte) 0xA9}, ascii("-"), nameBytes, ascii("\n"));
            assertTrue(contains(kernelSocketTable(), line), "the kernel lists the name with exactly these bytes");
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
            assertUnixError(ENOENT, "No such file or directory", () -> UnixSocket.connect(path));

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
