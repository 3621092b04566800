package orvant.unix.tool;

import static orvant.unix.tool.RunningProcess.start;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * bin/tarvel, copied into a scratch tree of the repository's shape. Its
 * JAVA_HOME holds a stand-in java that reports what it was given, so the
 * script is tested without a built jar.
 */
class LauncherScriptTest {
    private static final Path SCRIPT = Path.of(System.getProperty("tarvel.test.resources"))
            .resolve("../../../../bin/tarvel").normalize();

    @TempDir
    Path root;
    Path script;
    Path javaHome;

    @BeforeEach
    void copyTheScript() throws Exception {
        script = Files.createDirectories(root.resolve("bin")).resolve("tarvel");
        Files.copy(SCRIPT, script);
        javaHome = Files.createDirectories(root.resolve("jdk/bin")).getParent();
        Path java = javaHome.resolve("bin/java");
        Files.writeString(java, "#!/bin/sh\necho \"stdin $(readlink /proc/self/fd/0)\"\necho \"args $*\"\n");
        Files.setPosixFilePermissions(java, PosixFilePermissions.fromString("rwxr-xr-x"));
    }

    private ProcessBuilder launch(List<String> command) {
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("JAVA_HOME", javaHome.toString());
        return builder;
    }

    @Test
    void beforeABuildItSaysHowToBuild() throws Exception {
        try (RunningProcess tarvel = start(launch(List.of(script.toString(), "--help")))) {
            assertEquals(1, tarvel.awaitExit(), tarvel.describe());
            Path real = root.toRealPath();  // the script finds its tree through readlink -f
            assertEquals("tarvel: " + real.resolve("java/target/tarvel.jar") + " is not built yet; build it first, in "
                    + real + ": mvn -B -q -DskipTests package\n", tarvel.stderrText());
            assertEquals("", tarvel.stdoutText());
        }
    }

    /** A closed standard input reaches java as /dev/null; an open one as it is. */
    @ParameterizedTest(name = "standard input {0}")
    @ValueSource(strings = {"closed", "a pipe"})
    void passesStandardInputOnlyIfItIsThere(String input) throws Exception {
        Path jar = Files.createDirectories(root.resolve("java/target")).resolve("tarvel.jar");
        Files.createFile(jar);
        List<String> command = List.of(script.toString(), "connect", "@x");
        boolean closed = input.equals("closed");
        try (RunningProcess tarvel = start(launch(closed ? RunningProcess.withStdinClosed(command) : command))) {
            assertEquals(0, tarvel.awaitExit(), tarvel.describe());
            String stdin = closed ? "/dev/null" : "pipe:[";
            String out = tarvel.stdoutText();
            assertTrue(out.startsWith("stdin " + stdin), out);
            assertTrue(out.endsWith("\nargs -jar " + jar.toRealPath() + " connect @x\n"), out);
        }
    }
}
