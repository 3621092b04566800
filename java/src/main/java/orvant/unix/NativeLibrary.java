package orvant.unix;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * Loads libtarvel.so once: the file that {@value #LIBRARY_PROPERTY} names, or
 * else the copy inside the jar, extracted into a fresh private directory
 * (owner-only, unpredictable name), loaded, and deleted again. Either file
 * is read first, and refused with a reason when it is no whole library for
 * this machine with the entry points the natives need.
 */
final class NativeLibrary {
    static final String LIBRARY_PROPERTY = "orvant.unix.library";
    static final String TMPDIR_PROPERTY = "orvant.unix.tmpdir";
    /** The platforms whose library the jar carries. */
    static final List<String> PLATFORMS = List.of("linux-x86_64", "linux-aarch64");
    /** This JVM's platform, named as in {@link #PLATFORMS}. */
    static final String PLATFORM = platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    /** The ELF machine of each platform in {@link #PLATFORMS}. */
    static final Map<String, Integer> ELF_MACHINES = Map.of("linux-x86_64", ElfLibrary.EM_X86_64,
            "linux-aarch64", ElfLibrary.EM_AARCH64);
    static final String RESOURCE = "/orvant/unix/native/" + PLATFORM + "/libtarvel.so";
    /** The library's export list, as its link takes it. */
    static final String EXPORTS = "/orvant/unix/native/exports.map";

    /** Null once loaded; otherwise what went wrong, for every later use too. */
    private static final String FAILURE = load();

    private NativeLibrary() {
    }

    /** Makes sure the library is loaded; a clear UnsatisfiedLinkError otherwise. */
    static void ensureLoaded() {
        if (FAILURE != null) {
            throw new UnsatisfiedLinkError(FAILURE);
        }
    }

    private static String load() {
        try {
            return loadOnce();
        } catch (IllegalCallerException e) {
            // JDK 24 and later under --illegal-native-access=deny: the JDK's own message names no flag to add.
            Module module = NativeLibrary.class.getModule();
            String name = module.isNamed() ? module.getName() : "ALL-UNNAMED";
            return "cannot load libtarvel.so: this JVM denies native access to " + (module.isNamed() ? "the module " + name
                    : "the class path") + " (" + e.getMessage() + "). Start java with --enable-native-access=" + name
                    + (module.isNamed() ? "" : ", or put \"Enable-Native-Access: ALL-UNNAMED\" into the manifest of the"
                    + " executable jar") + ".";
        }
    }

    private static String loadOnce() {
        List<String> tried = new ArrayList<>();
        String configured = System.getProperty(LIBRARY_PROPERTY);
        if (configured != null) {
            String path = Paths.get(configured).toAbsolutePath().toString();
            try {
                checkBeforeLoading(Paths.get(path));
                System.load(path);
                return null;
            } catch (UnsatisfiedLinkError e) {
                tried.add(path + " (from -D" + LIBRARY_PROPERTY + "): " + e.getMessage());
                return report(tried, null);
            }
        }
        if (!PLATFORMS.contains(PLATFORM)) {
            tried.add("the jar, which carries the library for " + String.join(" and ", PLATFORMS) + " only, not for "
                    + PLATFORM);
            return report(tried, null);
        }
        String tmpdir = System.getProperty(TMPDIR_PROPERTY, System.getProperty("java.io.tmpdir"));
        Path base;
        try {
            // System.load takes only an absolute path; a relative tmpdir ("reltmp", ".") is one from here.
            base = Paths.get(tmpdir).toAbsolutePath();
        } catch (InvalidPathException e) {
            tried.add("the jar's copy, to be extracted to " + tmpdir + ": " + e.getMessage());
            return report(tried, null);
        }
        Path directory = null;
        Path file = null;
        try (InputStream library = NativeLibrary.class.getResourceAsStream(RESOURCE)) {
            if (library == null) {
                tried.add("the jar resource " + RESOURCE + ": not found");
                return report(tried, null);
            }
            directory = Files.createTempDirectory(base, "tarvel-");
            file = directory.resolve("libtarvel.so");
            Files.copy(library, file, StandardCopyOption.REPLACE_EXISTING);
            checkBeforeLoading(file);
            System.load(file.toString());
            return null;
        } catch (IOException | UnsatisfiedLinkError e) {
            tried.add("the jar's copy, extracted to " + (file != null ? file : base) + ": "
                    + (directory == null ? whyNoDirectoryIn(base, e) : e.getMessage()));
            return report(tried, base);
        } finally {
            deleteQuietly(file);
            deleteQuietly(directory);
        }
    }

    /**
     * Refuses, with an UnsatisfiedLinkError that says why, a file that the
     * dynamic loader would crash on or load to no use. Only on the platforms
     * the jar carries: elsewhere the loader alone decides.
     */
    private static void checkBeforeLoading(Path file) {
        Integer machine = ELF_MACHINES.get(PLATFORM);
        if (machine != null) {
            ElfLibrary.check(file, machine, entryPoints());
        }
    }

    /**
     * The names the library exports: the JNI name of each native method and
     * the two helpers its natives share, as the build's one export list
     * (the linker's version script, which the jar carries) gives them.
     */
    static List<String> entryPoints() {
        try (InputStream list = NativeLibrary.class.getResourceAsStream(EXPORTS)) {
            if (list == null) {
                throw new IllegalStateException("the jar lacks " + EXPORTS);
            }
            List<String> names = new ArrayList<>();
            boolean global = false;
            for (String line : new String(list.readAllBytes(), StandardCharsets.US_ASCII).split("\n")) {
                String entry = line.trim();
                if (entry.equals("global:") || entry.startsWith("local:")) {
                    global = entry.equals("global:");
                } else if (global && entry.endsWith(";")) {
                    names.add(entry.substring(0, entry.length() - 1));
                }
            }
            names.sort(null);  // a report names the same ones first each time
            return names;
        } catch (IOException e) {
            throw new java.io.UncheckedIOException("cannot read " + EXPORTS, e);
        }
    }

    /** os.name and os.arch as one name: "Linux" on "amd64" (the JVM's name for x86-64) is "linux-x86_64". */
    static String platform(String osName, String osArch) {
        String arch = osArch.equals("amd64") ? "x86_64" : osArch;
        return osName.toLowerCase(Locale.ROOT) + "-" + arch;
    }

    private static String report(List<String> tried, Path extractedUnder) {
        StringBuilder message = new StringBuilder("cannot load libtarvel.so; tried ");
        message.append(String.join("; then ", tried));
        if (extractedUnder != null && MountTable.isNoexec(extractedUnder)) {
            message.append(". ").append(extractedUnder).append(" is on a file system mounted noexec: choose another"
                    + " directory with -D").append(TMPDIR_PROPERTY).append("=DIR");
        }
        message.append(". -D").append(LIBRARY_PROPERTY).append("=/path/to/libtarvel.so loads another copy.");
        return message.toString();
    }

    /** Why no private directory could be made under {@code base}: the JDK's message names the path, not the reason. */
    private static String whyNoDirectoryIn(Path base, Throwable failure) {
        if (!Files.exists(base)) {
            return "the directory " + base + " does not exist";
        }
        if (!Files.isDirectory(base)) {
            return base + " is not a directory";
        }
        if (!Files.isWritable(base)) {
            return "the directory " + base + " is not writable";
        }
        return failure.toString();
    }

    private static void deleteQuietly(Path path) {
        if (path != null) {
            try {
                Files.deleteIfExists(path);
            } catch (IOException ignored) {
                // a leftover in a private directory harms no one
            }
        }
    }
}
