package orvant.unix.reliability;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/** A child JVM that runs one of {@link ChildPrograms} with this test run's class path. */
final class Child {
    final int exitCode;
    final String out;
    final String err;

    private Child(int exitCode, String out, String err) {
        this.exitCode = exitCode;
        this.out = out;
        this.err = err;
    }

    /** This run's class path; a launcher that loads the tests itself names it with -Dtarvel.test.classpath. */
    static String classPath() {
        return System.getProperty("tarvel.test.classpath", System.getProperty("java.class.path"));
    }

    /** The preload that counts the library's heap calls, built next to the library by CMake. */
    static Path preload() {
        Path preload = Paths.get(System.getProperty("tarvel.preload", "target/native/libtarvel_preload.so")).toAbsolutePath();
        assertTrue(Files.isRegularFile(preload), "no preload at " + preload + " (built by the CMake build of the library)");
        return preload;
    }

    /**
     * Runs the program; {@code shell} (such as "ulimit -n 64") runs first in a
     * bash that then becomes the JVM. Ends a child that hangs.
     */
    static Child run(String shell, List<String> jvmOptions, Map<String, String> environment, String... program)
            throws IOException, InterruptedException {
        List<String> java = new ArrayList<>();
        java.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        java.add("--enable-native-access=ALL-UNNAMED");  // else JDK 24 and later warn as the library loads
        java.addAll(jvmOptions);
        java.add("-cp");
        java.add(classPath());
        java.add(ChildPrograms.class.getName());
        java.addAll(List.of(program));
        List<String> command = new ArrayList<>();
        if (shell != null) {
            command.addAll(List.of("bash", "-c", shell + "; exec \"$@\"", "child"));
        }
        command.addAll(java);
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        Path out = Files.createTempFile("tarvel-child-", ".out");
        Path err = Files.createTempFile("tarvel-child-", ".err");
        try {
            builder.redirectOutput(out.toFile()).redirectError(err.toFile());
            Process process = builder.start();
            if (!process.waitFor(3, TimeUnit.MINUTES)) {
                process.destroyForcibly().waitFor();
                throw new AssertionError("child " + String.join(" ", program) + " hung; its output: "
                        + Files.readString(out) + Files.readString(err));
            }
            return new Child(process.exitValue(), Files.readString(out, StandardCharsets.UTF_8),
                    Files.readString(err, StandardCharsets.UTF_8));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }

    /** The value of {@code key=} in the first line that starts with {@code prefix}. */
    static long figure(String text, String prefix, String key) {
        for (String line : text.split("\n")) {
            if (line.startsWith(prefix)) {
                for (String word : line.split(" ")) {
                    if (word.startsWith(key + "=")) {
                        return Long.parseLong(word.substring(key.length() + 1));
                    }
                }
            }
        }
        throw new AssertionError("no " + key + "= in a line starting \"" + prefix + "\" of:\n" + text);
    }

    @Override
    public String toString() {
        return "exit " + exitCode + "\n--- out\n" + out + "--- err\n" + err;
    }
}
