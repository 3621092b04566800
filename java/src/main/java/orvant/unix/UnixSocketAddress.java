package orvant.unix;

import java.io.InvalidObjectException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.Objects;

/**
 * The name of a Unix-domain socket: a filesystem path, or a name in Linux's
 * abstract namespace, which has no file and is gone when its socket closes.
 *
 * <p>The library hands a name to the kernel in modified UTF-8 (JNI's
 * encoding), while other programs, and Java's own file access, spell it in
 * UTF-8 (Java in its file-name encoding, {@code sun.jnu.encoding}, which it
 * takes from the locale). The two differ for U+0000 (modified UTF-8 writes
 * the bytes C0 80, never a zero byte) and for characters outside the Basic
 * Multilingual Plane and unpaired surrogates (modified UTF-8 writes each
 * surrogate as three bytes, six for a pair where UTF-8 has four). So that a
 * path means the same file to the kernel and to Java, a path is refused at
 * once with {@code IllegalArgumentException} when it holds
 * <ul>
 * <li>U+0000, a character outside the Basic Multilingual Plane or an
 * unpaired surrogate, or</li>
 * <li>any character that the JVM's file-name encoding spells otherwise than
 * UTF-8: every character but ASCII when the JVM runs without a UTF-8 locale
 * (no {@code LANG}: ASCII). Java would look at, replace or delete another
 * file than the one the kernel binds. Run such a JVM with a UTF-8 locale,
 * for example {@code LANG=C.UTF-8}.</li>
 * </ul>
 * Every path that passes reaches the kernel as its UTF-8 bytes, the file that
 * Java's file access names. An abstract name has no file and takes any
 * characters: it reaches the kernel as its modified UTF-8 bytes, which for a
 * name without U+0000 and without characters outside the Basic Multilingual
 * Plane are its UTF-8 bytes, the name that {@code socat ABSTRACT-LISTEN:name}
 * or Python's {@code "\0name"} binds. With those characters it is a name
 * that only programs spelling it the same way reach (another tarvel program
 * does): {@code abstractName("a\u0000b")} is the four bytes {@code a C0 80 b}.
 *
 * <p>A name is at most {@value #MAX_NAME_BYTES} bytes long.
 *
 * <p>An address read from a serialized stream passes the same checks as one
 * made by {@link #path(String)} or {@link #abstractName}; one that they would
 * refuse fails the read with {@link java.io.InvalidObjectException}.
 */
public final class UnixSocketAddress extends java.net.SocketAddress {
    private static final long serialVersionUID = 1L;

    /** The longest name, in bytes of modified UTF-8 (here the same as UTF-8), that a socket address can hold. */
    public static final int MAX_NAME_BYTES = 107;

    /** The charset in which this JVM names files, read once as java.nio.file reads it. */
    private static final Charset FILE_NAME_ENCODING = fileNameEncoding();
    /** Its name as the JVM gives it (ANSI_X3.4-1968 rather than US-ASCII), for messages. */
    private static final String FILE_NAME_ENCODING_NAME = System.getProperty("sun.jnu.encoding", FILE_NAME_ENCODING.name());

    /** The path, or the abstract name without its {@code @}. */
    private final String name;
    /** True for a name in the abstract namespace. */
    private final boolean abstractName;

    private UnixSocketAddress(String name, boolean abstractName) {
        this.name = Objects.requireNonNull(name, "name");
        this.abstractName = abstractName;
        if (!abstractName) {
            refuseWhatModifiedUtf8Misspells(name);
        }
        int length = modifiedUtf8Length(name);
        if (length > MAX_NAME_BYTES) {
            throw new IllegalArgumentException("socket name is " + length + " bytes in modified UTF-8, more than the "
                    + MAX_NAME_BYTES + " a Unix socket address holds: " + this);
        }
        if (!abstractName) {
            refuseWhatJavaSpellsOtherwise(name);
        }
    }

    /**
     * A filesystem path.
     *
     * @param path the path; not empty
     * @return the address
     * @throws IllegalArgumentException if the path is empty, too long, or holds
     *         a character that Java would spell otherwise than the kernel gets it
     */
    public static UnixSocketAddress path(String path) {
        if (Objects.requireNonNull(path, "path").isEmpty()) {
            throw new IllegalArgumentException("an empty path names no file (the kernel would read it as the empty abstract name)");
        }
        return new UnixSocketAddress(path, false);
    }

    /**
     * A filesystem path of the default file system.
     *
     * @param path the path; not empty
     * @return the address
     * @throws IllegalArgumentException if the path is empty, too long, holds a
     *         character that Java would spell otherwise than the kernel gets it,
     *         belongs to another file system, or names a file whose name is
     *         not valid in this JVM's file-name encoding
     */
    public static UnixSocketAddress path(Path path) {
        if (Objects.requireNonNull(path, "path").getFileSystem() != FileSystems.getDefault()) {
            throw new IllegalArgumentException(path + " is not a path of the default file system, where sockets live");
        }
        String text = path.toString();
        // A listed name that is not valid in the file-name encoding turns into
        // another text (U+FFFD in place of the bytes), which names another file.
        if (!namesTheSameFile(path, text)) {
            throw new IllegalArgumentException("the name of " + printable(text) + " is not valid in " + FILE_NAME_ENCODING_NAME
                    + ", the encoding in which this JVM names files, so its text names another file than the path does");
        }
        return path(text);
    }

    /**
     * A name in the abstract namespace. The empty name is allowed. A name with U+0000 or characters outside the Basic Multilingual Plane
     * reaches the kernel in modified UTF-8, as the class description says.
     *
     * @param name the name, without a leading {@code @}
     * @return the address
     * @throws IllegalArgumentException if the name is more than {@value #MAX_NAME_BYTES} bytes in modified UTF-8
     */
    public static UnixSocketAddress abstractName(String name) {
        return new UnixSocketAddress(name, true);
    }

    /**
     * Reads the notation that {@link #toString()} writes: {@code @name} is a
     * name in the abstract namespace, {@code ./@name} the relative path
     * {@code @name} (one leading {@code ./} is dropped when what follows,
     * after any further {@code ./}, begins with {@code @}), anything else a
     * path as it stands.
     *
     * @param text the address text
     * @return the address
     * @throws IllegalArgumentException if the text is empty or the name is refused
     */
    public static UnixSocketAddress parse(String text) {
        if (Objects.requireNonNull(text, "text").startsWith("@")) {
            return abstractName(text.substring(1));
        }
        if (beginsWithAtBehindDotSlashes(text)) {
            return path(text.substring(2));
        }
        return path(text);
    }

    /**
     * Tells whether this is a name in the abstract namespace.
     *
     * @return true for an abstract name, false for a path
     */
    public boolean isAbstract() {
        return abstractName;
    }

    /**
     * Returns the path, or the abstract name without its {@code @}.
     *
     * @return the name
     */
    public String name() {
        return name;
    }

    /**
     * Returns {@code @} followed by the abstract name, or the path, written
     * {@code ./@name} when it is a relative path that begins with {@code @}
     * (and with one more {@code ./} when it already begins with {@code ./}s
     * before an {@code @}), so that {@link #parse} reads it back as this
     * address.
     *
     * @return the address in the notation that {@link #parse} reads
     */
    @Override
    public String toString() {
        // concat, not +: a first + links its call site under a lock, which pins the
        // virtual threads that meet there at once (many connects refused together).
        if (abstractName) {
            return "@".concat(name);
        }
        return beginsWithAtBehindDotSlashes(name) ? "./".concat(name) : name;
    }

    /**
     * Tells whether the other object is an address of the same form (path or
     * abstract name) with the same name.
     *
     * @param other the object to compare with
     * @return true for an equal address
     */
    @Override
    public boolean equals(Object other) {
        return other instanceof UnixSocketAddress a && a.abstractName == abstractName && a.name.equals(name);
    }

    /**
     * Returns a hash code consistent with {@link #equals}.
     *
     * @return the hash code
     */
    @Override
    public int hashCode() {
        return name.hashCode() * 2 + (abstractName ? 1 : 0);
    }

    /**
     * A deserialized address goes through the factories' checks, which the
     * stream skips: an edited stream could otherwise make a path of an
     * abstract name that holds U+0000, an empty path, or a name too long.
     *
     * @return the address, checked as {@link #path(String)} or {@link #abstractName} checks it
     * @throws InvalidObjectException with the reason the factory gives, when the stream's name is refused
     */
    private Object readResolve() throws InvalidObjectException {
        if (name == null) {
            throw new InvalidObjectException("a socket address without a name");
        }
        try {
            return abstractName ? abstractName(name) : path(name);
        } catch (IllegalArgumentException e) {
            InvalidObjectException invalid = new InvalidObjectException(e.getMessage());
            invalid.initCause(e);
            throw invalid;
        }
    }

    /** Bytes of {@code text} in modified UTF-8, as JNI's GetStringUTFLength counts them. */
    static int modifiedUtf8Length(String text) {
        int length = 0;
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c >= 0x0001 && c <= 0x007F) {
                length += 1;
            } else if (c <= 0x07FF) {
                length += 2;
            } else {
                length += 3;
            }
        }
        return length;
    }

    /** True for "@x", "./@x", "././@x"...: the texts that parse would read otherwise than as the path itself. */
    private static boolean beginsWithAtBehindDotSlashes(String text) {
        int at = 0;
        while (text.startsWith("./", at)) {
            at += 2;
        }
        return text.startsWith("@", at);
    }

    /** Refuses, in a path, the characters whose modified UTF-8 differs from their UTF-8. */
    private static void refuseWhatModifiedUtf8Misspells(String name) {
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            if (c == 0) {
                throw new IllegalArgumentException("path " + printable(name) + " holds U+0000 (at index " + i
                        + "), which would reach the kernel as the bytes C0 80 (modified UTF-8), not as a zero byte:"
                        + " no other program spells the name that way");
            }
            if (Character.isSurrogate(c)) {
                int codePoint = name.codePointAt(i);
                String what = Character.isSupplementaryCodePoint(codePoint)
                        ? String.format("U+%04X (at index %d), a character outside the Basic Multilingual Plane, which would"
                                + " reach the kernel as its two surrogates in modified UTF-8 (six bytes), not as the four"
                                + " bytes of UTF-8 in which other programs and Java's file access spell it", codePoint, i)
                        : String.format("the unpaired surrogate U+%04X (at index %d), which has no UTF-8 form and would"
                                + " reach the kernel as three bytes that no other program spells", codePoint, i);
                throw new IllegalArgumentException("path " + printable(name) + " holds " + what);
            }
        }
    }

    /** Refuses a path that Java's file access would encode otherwise than the UTF-8 that the kernel gets. */
    private static void refuseWhatJavaSpellsOtherwise(String path) {
        if (FILE_NAME_ENCODING.equals(StandardCharsets.UTF_8)
                || java.util.Arrays.equals(path.getBytes(StandardCharsets.UTF_8), encodeFileName(path))) {
            return;
        }
        int first = 0;
        while (first < path.length() && path.charAt(first) < 0x80) {
            first++;
        }
        String example = first < path.length()
                ? String.format("'%c' (U+%04X, at index %d)", path.charAt(first), (int) path.charAt(first), first)
                : "characters";
        throw new IllegalArgumentException("path " + printable(path) + " holds " + example + ", which the kernel would get"
                + " in UTF-8 but this JVM names files in " + FILE_NAME_ENCODING_NAME + " (sun.jnu.encoding, taken from the"
                + " locale at start-up), so Java would look at another file than the one bound. Start the JVM with a"
                + " UTF-8 locale, for example LANG=C.UTF-8 or LC_ALL=C.UTF-8 (-Dsun.jnu.encoding has no effect),"
                + " or use an ASCII path");
    }

    /** The bytes that java.nio.file would give the kernel for this path, or null if it cannot encode it. */
    private static byte[] encodeFileName(String path) {
        try {
            ByteBuffer bytes = FILE_NAME_ENCODING.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
                    .onUnmappableCharacter(CodingErrorAction.REPORT).encode(CharBuffer.wrap(path));
            byte[] exact = new byte[bytes.remaining()];
            bytes.get(exact);
            return exact;
        } catch (CharacterCodingException e) {
            return null;
        }
    }

    private static boolean namesTheSameFile(Path path, String text) {
        try {
            return path.getFileSystem().getPath(text).equals(path);
        } catch (InvalidPathException e) {
            return false;
        }
    }

    /** The name with control characters and surrogates written as \\uXXXX, for a message. */
    private static String printable(String name) {
        StringBuilder out = new StringBuilder(name.length() + 2).append('"');
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            if (Character.isISOControl(c) || Character.isSurrogate(c)) {
                out.append(String.format("\\u%04X", (int) c));
            } else {
                out.append(c);
            }
        }
        return out.append('"').toString();
    }

    private static Charset fileNameEncoding() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding"));
        } catch (RuntimeException e) {
            return Charset.defaultCharset();  // what java.nio.file falls back to as well
        }
    }
}
