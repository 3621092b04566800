package orvant.unix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Which of the jar's libraries a JVM takes, and what a JVM on another platform is told. */
class PlatformTest {
    @TempDir
    Path dir;

    static Stream<Arguments> platforms() {
        return Stream.of(
                Arguments.of("Linux", "amd64", "linux-x86_64", true),
                Arguments.of("Linux", "x86_64", "linux-x86_64", true),
                Arguments.of("Linux", "aarch64", "linux-aarch64", true),
                Arguments.of("Linux", "arm", "linux-arm", false),
                Arguments.of("Linux", "x86", "linux-x86", false),
                Arguments.of("Linux", "riscv64", "linux-riscv64", false),
                Arguments.of("Mac OS X", "aarch64", "mac os x-aarch64", false),
                Arguments.of("Windows 11", "amd64", "windows 11-x86_64", false));
    }

    @ParameterizedTest(name = "{0} on {1}")
    @MethodSource("platforms")
    void osNameAndArchChooseTheLibrary(String osName, String osArch, String platform, boolean built) {
        assertEquals(platform, NativeLibrary.platform(osName, osArch));
        assertEquals(built, NativeLibrary.PLATFORMS.contains(platform));
    }

    /** The machine field of an ELF header, as the library in the build has it. */
    private static int elfMachine(String platform, String file) throws IOException {
        String resource = NativeLibrary.resource(platform, file);
        try (InputStream library = PlatformTest.class.getResourceAsStream(resource)) {
            assertNotNull(library, "the build has no " + resource);
            byte[] header = library.readNBytes(20);
            assertEquals(20, header.length, resource);
            assertEquals("\u007fELF", new String(header, 0, 4, StandardCharsets.ISO_8859_1), resource);
            return (header[18] & 0xff) | (header[19] & 0xff) << 8;
        }
    }

    /**
     * The jar carries this machine's platform, and with -Pall-platforms every
     * one; each platform's resources hold both libraries built for its
     * processor, not a copy of another's.
     */
    @Test
    void theBuildCarriesALibraryForEachPlatform() throws IOException {
        Map<String, Integer> machines = Map.of("linux-x86_64", 62, "linux-aarch64", 183);
        assertEquals(machines.keySet(), Set.copyOf(NativeLibrary.PLATFORMS));
        List<String> carried = NativeLibrary.carried();
        assertTrue(carried.contains(NativeLibrary.PLATFORM), "this machine's platform: " + carried);
        if ("all".equals(System.getProperty("tarvel.test.platforms"))) {
            assertEquals(NativeLibrary.PLATFORMS, carried, "a build with -Pall-platforms carries every platform");
        }
        for (String platform : carried) {
            assertEquals(machines.get(platform), elfMachine(platform, NativeLibrary.FILE), platform);
            assertEquals(machines.get(platform), elfMachine(platform, NativeLibrary.SYS_FILE), platform);
        }
    }

    /** A JVM that reports another processor gets one error that names its platform and the ones the jar has. */
    @Test
    void anotherPlatformIsNamedInTheError() throws Exception {
        List<String> lines = LoaderTest.runChild(dir, "-Dos.arch=riscv64");
        String expected = "java.lang.UnsatisfiedLinkError: cannot load libtarvel.so; tried the jar, which carries the"
                + " library for " + String.join(" and ", NativeLibrary.carried()) + " only, not for linux-riscv64.";
        assertEquals(2, lines.size(), String.join("\n", lines));
        assertTrue(lines.get(0).startsWith("attempt 1: " + expected), lines.get(0));
        assertEquals(lines.get(0).replace("attempt 1", "attempt 2"), lines.get(1));
    }
}
