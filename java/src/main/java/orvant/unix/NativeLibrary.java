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
 * Loads the project's two native libraries once: libtarvel.so, which every
 * byte moves through, and libtarvelsys.so, the system calls it does not make
 * ({@link Libc}). Either both come from the directory of the file that
 * {@value #LIBRARY_PROPERTY} names, or both are the copies inside the jar,
 * extracted into a fresh private directory (owner-only, unpredictable name),
 * loaded, and deleted again. Each file is read first, and refused with a
 * reason when it is no whole library for this machine with the entry points
 * its natives need.
 */
final class NativeLibrary {
    static final String LIBRARY_PROPERTY = "orvant.unix.library";
    static final String TMPDIR_PROPERTY = "orvant.unix.tmpdir";
    /** The platforms that the build makes libraries for: this machine's, and with -Pall-platforms both. */
    static final List<String> PLATFORMS = List.of("linux-x86_64", "linux-aarch64");
    /** This JVM's platform, named as in {@link #PLATFORMS}. */
    static final String PLATFORM = platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    /** The ELF machine of each platform in {@link #PLATFORMS}. */
    static final Map<String, Integer> ELF_MACHINES = Map.of("linux-x86_64", ElfLibrary.EM_X86_64,
            "linux-aarch64", ElfLibrary.EM_AARCH64);
    static final String FILE = "libtarvel.so";
    /** The second library, found beside the first. */
    static final String SYS_FILE = "libtarvelsys.so";
    static final String RESOURCE = resource(FILE);
    static final String SYS_RESOURCE = resource(SYS_FILE);
    /** The libraries' export lists, as their links take them. */
    static final String EXPORTS = "/orvant/unix/native/tarvel.exports.map";
    static final String SYS_EXPORTS = "/orvant/unix/native/tarvelsys.exports.map";

    /** A library file of the jar's, and the export list it is checked against. */
    private record Packed(String file, String resource, String exports) {
    }

    /** In the order of loading: a failure of the first says so before the second is tried. */
    private static final List<Packed> PACKED = List.of(new Packed(FILE, RESOURCE, EXPORTS),
            new Packed(SYS_FILE, SYS_RESOURCE, SYS_EXPORTS));

    /** Null once loaded; otherwise what went wrong, for every later use too. */
    private static final String FAILURE = load();

    private NativeLibrary() {
    }

    /** Makes sure the libraries are loaded; a clear UnsatisfiedLinkError otherwise. */
    static void ensureLoaded() {
        if (FAILURE != null) {
            throw new UnsatisfiedLinkError(FAILURE);
        }
    }

    /** The platforms of {@link #PLATFORMS} whose libraries this jar carries: a jar built for one machine has one. */
    static List<String> carried() {
        List<String> carried = new ArrayList<>();
        for (String platform : PLATFORMS) {
            if (NativeLibrary.class.getResource(resource(platform, FILE)) != null) {
                carried.add(platform);
            }
        }
        return carried;
    }

    /** The jar resource of the library file {@code file} for this platform. */
    static String resource(String file) {
        return resource(PLATFORM, file);
    }

    /** The jar resource of the library file {@code file} for {@code platform}. */
    static String resource(String platform, String file) {
        return "/orvant/unix/native/" + platform + "/" + file;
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
            Path library = Paths.get(configured).toAbsolutePath();
            Path sys = library.resolveSibling(SYS_FILE);
            String from = " (from -D" + LIBRARY_PROPERTY + ")";
            try {
                loadChecked(library, EXPORTS, "named by -D" + LIBRARY_PROPERTY);
            } catch (UnsatisfiedLinkError e) {
                tried.add(library + from + ": " + e.getMessage());
                return report(FILE, tried, null);
            }
            try {
                loadChecked(sys, SYS_EXPORTS, "beside the library that -D" + LIBRARY_PROPERTY + " names");
                return null;
            } catch (UnsatisfiedLinkError e) {
                tried.add(sys + " (beside " + library + from + "): " + e.getMessage());
                return report(SYS_FILE, tried, null);
            }
        }
        List<String> carried = carried();
        if (!carried.contains(PLATFORM)) {
            tried.add("the jar, which carries the library for " + String.join(" and ", carried) + " only, not for "
                    + PLATFORM);
            return report(FILE, tried, null);
        }
        String tmpdir = System.getProperty(TMPDIR_PROPERTY, System.getProperty("java.io.tmpdir"));
        Path base;
        try {
            // System.load takes only an absolute path; a relative tmpdir ("reltmp", ".") is one from here.
            base = Paths.get(tmpdir).toAbsolutePath();
        } catch (InvalidPathException e) {
            tried.add("the jar's copy, to be extracted to " + tmpdir + ": " + e.getMessage());
            return report(FILE, tried, null);
        }
        Path directory = null;
        Path file = null;
        String loading = FILE;
        try {
            for (Packed library : PACKED) {
                loading = library.file();
                file = null;
                try (InputStream copy = NativeLibrary.class.getResourceAsStream(library.resource())) {
                    if (copy == null) {
                        tried.add("the jar resource " + library.resource() + ": not found");
                        return report(loading, tried, null);
                    }
                    if (directory == null) {
                        directory = Files.createTempDirectory(base, "tarvel-");
                    }
                    file = directory.resolve(library.file());
                    Files.copy(copy, file, StandardCopyOption.REPLACE_EXISTING);
                    loadChecked(file, library.exports(), "the jar's " + library.resource() + " for " + PLATFORM
                            + ", extracted there and deleted again once loaded");
                } finally {
                    deleteQuietly(file);
                }
            }
            return null;
        } catch (IOException | UnsatisfiedLinkError e) {
            tried.add("the jar's copy, extracted to " + (file != null ? file : base) + ": "
                    + (directory == null ? whyNoDirectoryIn(base, e) : e.getMessage()));
            return report(loading, tried, base);
        } finally {
            deleteQuietly(directory);
        }
    }

    /** Reads the file, then loads it, and says so at DEBUG; {@code from} is where it came from. */
    private static void loadChecked(Path file, String exports, String from) {
        checkBeforeLoading(file, exports);
        System.load(file.toString());
        System.getLogger("orvant.unix").log(System.Logger.Level.DEBUG, "loaded {0}, {1}", file, from);
    }

    /**
     * Refuses, with an UnsatisfiedLinkError that says why, a file that the
     * dynamic loader would crash on or load to no use. Only on the platforms
     * the jar carries: elsewhere the loader alone decides.
     */
    private static void checkBeforeLoading(Path file, String exports) {
        Integer machine = ELF_MACHINES.get(PLATFORM);
        if (machine != null) {
            ElfLibrary.check(file, machine, entryPoints(exports));
        }
    }

    /** The names libtarvel.so exports, as {@link #entryPoints(String)} reads them. */
    static List<String> entryPoints() {
        return entryPoints(EXPORTS);
    }

    /**
     * The names a library exports: the JNI name of each native method (and
     * for libtarvel.so the two helpers its natives share), as the build's
     * export list {@code exports} (the linker's version script, which the jar
     * carries) gives them.
     */
    static List<String> entryPoints(String exports) {
        try (InputStream list = NativeLibrary.class.getResourceAsStream(exports)) {
            if (list == null) {
                throw new IllegalStateException("the jar lacks " + exports);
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
            throw new java.io.UncheckedIOException("cannot read " + exports, e);
        }
    }

    /** os.name and os.arch as one name: "Linux" on "amd64" (the JVM's name for x86-64) is "linux-x86_64". */
    static String platform(String osName, String osArch) {
        String arch = osArch.equals("amd64") ? "x86_64" : osArch;
        return osName.toLowerCase(Locale.ROOT) + "-" + arch;
    }

    private static String report(String library, List<String> tried, Path extractedUnder) {
        StringBuilder message = new StringBuilder("cannot load ").append(library).append("; tried ");
        message.append(String.join("; then ", tried));
        if (extractedUnder != null && MountTable.isNoexec(extractedUnder)) {
            message.append(". ").append(extractedUnder).append(" is on a file system mounted noexec: choose another"
                    + " directory with -D").append(TMPDIR_PROPERTY).append("=DIR");
        }
        message.append(". -D").append(LIBRARY_PROPERTY).append("=/path/to/libtarvel.so loads another copy (with the ")
                .append(SYS_FILE).append(" beside it).");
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
