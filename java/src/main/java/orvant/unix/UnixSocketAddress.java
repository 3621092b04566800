package orvant.unix;

import java.nio.file.Path;
import java.util.Objects;

/**
 * The name of a Unix-domain socket: a filesystem path, or a name in Linux's
 * abstract namespace, which has no file and is gone when its socket closes.
 *
 * <p>A name is at most {@value #MAX_NAME_BYTES} bytes long in modified UTF-8,
 * the encoding in which it reaches the kernel: U+0000 takes two bytes and a
 * character outside the Basic Multilingual Plane six (its two surrogates, three
 * bytes each). A path with such characters therefore names a different file
 * than the same text in standard UTF-8 would.
 */
public final class UnixSocketAddress {
    /** The longest name, in bytes of modified UTF-8, that a socket address can hold. */
    public static final int MAX_NAME_BYTES = 107;

    private final String name;
    private final boolean abstractName;

    private UnixSocketAddress(String name, boolean abstractName) {
        this.name = Objects.requireNonNull(name, "name");
        this.abstractName = abstractName;
        int length = modifiedUtf8Length(name);
        if (length > MAX_NAME_BYTES) {
            throw new IllegalArgumentException("socket name is " + length + " bytes in modified UTF-8, more than the "
                    + MAX_NAME_BYTES + " a Unix socket address holds: " + this);
        }
    }

    /**
     * A filesystem path.
     *
     * @param path the path; not empty
     * @return the address
     * @throws IllegalArgumentException if the path is empty or too long
     */
    public static UnixSocketAddress path(String path) {
        if (Objects.requireNonNull(path, "path").isEmpty()) {
            throw new IllegalArgumentException("an empty path names no file (the kernel would read it as the empty abstract name)");
        }
        return new UnixSocketAddress(path, false);
    }

    /**
     * A filesystem path.
     *
     * @param path the path; not empty
     * @return the address
     * @throws IllegalArgumentException if the path is empty or too long
     */
    public static UnixSocketAddress path(Path path) {
        return path(Objects.requireNonNull(path, "path").toString());
    }

    /**
     * A name in the abstract namespace. The empty name is allowed.
     *
     * @param name the name, without a leading {@code @}
     * @return the address
     * @throws IllegalArgumentException if the name is too long
     */
    public static UnixSocketAddress abstractName(String name) {
        return new UnixSocketAddress(name, true);
    }

    /**
     * Reads the usual notation: {@code @name} is a name in the abstract
     * namespace, anything else a path.
     *
     * @param text the address text
     * @return the address
     * @throws IllegalArgumentException if the text is empty or the name too long
     */
    public static UnixSocketAddress parse(String text) {
        if (Objects.requireNonNull(text, "text").startsWith("@")) {
            return abstractName(text.substring(1));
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
     * Returns the path itself, or {@code @} followed by the abstract name.
     *
     * @return the address in the notation that {@link #parse} reads
     */
    @Override
    public String toString() {
        return abstractName ? "@" + name : name;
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
}
