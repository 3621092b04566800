package orvant.unix;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;

/**
 * The socket file at a path, and its removal only while it is still that
 * file. Linux has no "unlink if it is still this inode", so removal renames
 * whatever the path holds to a fresh name beside it (rename(2) is atomic),
 * looks at what it moved, and either removes it or puts it back with
 * link(2), which never replaces a file that took the name meanwhile.
 *
 * <p>The (dev, ino) comparison is sound only while something holds the
 * inode: once a file is gone, a new file may get its number. A bound socket
 * holds its own file; a {@linkplain #pin pin} holds a file we examine.
 */
final class SocketFile {
    private static final int S_IFMT = 0170000;
    private static final int S_IFSOCK = 0140000;
    private static final int S_ISVTX = 01000;

    /** A socket file's (dev, ino). */
    record Identity(Object dev, Object ino) {
    }

    private SocketFile() {
    }

    /** The identity of the socket file at the path (not following a link), or null if there is none. */
    static Identity identity(Path file) throws IOException {
        Map<String, Object> attributes;
        try {
            attributes = Files.readAttributes(file, "unix:mode,dev,ino", LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return null;
        }
        if (((Integer) attributes.get("mode") & S_IFMT) != S_IFSOCK) {
            return null;
        }
        return new Identity(attributes.get("dev"), attributes.get("ino"));
    }

    /**
     * A second name, beside the path, for whatever file the path holds now
     * (link(2) is atomic): it keeps that inode, and its number, while the
     * caller examines it, and the caller deletes it. Null when the path holds
     * nothing any more.
     *
     * @throws IOException when link(2) is refused: {@code
     *     AccessDeniedException} when the directory is not writable, another
     *     {@code FileSystemException} for another user's file under
     *     fs.protected_hardlinks
     */
    static Path pin(Path file) throws IOException {
        Path pin = freshNameBeside(file);
        try {
            Files.createLink(pin, file);
        } catch (NoSuchFileException e) {
            return null;
        }
        return pin;
    }

    /**
     * Removes the file at the path if it is still the socket {@code expected},
     * whose inode the caller holds (a pin, or the bound socket itself).
     * Anything else that the path holds is left untouched, or, if it took the
     * place between the first look and the move, put back at once.
     *
     * @return true if the file was removed
     * @throws IOException if the file cannot be moved, removed, or put back
     */
    static boolean removeIfStill(Path file, Identity expected) throws IOException {
        if (!expected.equals(identity(file))) {
            return false;  // another file already: left untouched, not even moved
        }
        Path aside = freshNameBeside(file);
        try {
            Files.move(file, aside);
        } catch (NoSuchFileException e) {
            return false;  // gone already: nothing to remove
        }
        boolean same;
        try {
            same = expected.equals(identity(aside));
        } catch (IOException | RuntimeException | Error e) {
            try {
                putBack(aside, file);
            } catch (IOException notBack) {
                e.addSuppressed(notBack);
            }
            throw e;
        }
        if (same) {
            Files.delete(aside);
            return true;
        }
        putBack(aside, file);
        return false;
    }

    /** A bind of a path, as the library makes it: the listening socket's number. */
    @FunctionalInterface
    interface Binding {
        int bind(String path) throws UnixIOException;
    }

    /** The library's close of a number that {@link Binding} made. */
    @FunctionalInterface
    interface Closing {
        void close(int fd) throws UnixIOException;
    }

    /**
     * Binds a socket whose file at {@code file} has exactly {@code mode} from
     * the moment it appears there: the socket is bound in a fresh directory
     * beside the file that only this user may enter, given the mode there,
     * and linked into place (link(2) never replaces a file: a path that is
     * taken fails as a bind does, with EADDRINUSE). The private directory and
     * its name for the socket are gone again when this returns.
     */
    static int bindWithMode(Path file, Set<PosixFilePermission> mode, Binding bind, Closing close) throws IOException {
        Path directory = privateDirectoryBeside(file);
        try {
            Path made = directory.resolve("s");
            int fd = bind.bind(made.toString());
            try {
                Files.setPosixFilePermissions(made, mode);
                Files.createLink(file, made);
            } catch (FileAlreadyExistsException e) {
                close.close(fd);
                throw new UnixIOException(Errno.EADDRINUSE, "Address already in use");
            } catch (IOException | RuntimeException e) {
                close.close(fd);
                throw e;
            } finally {
                Files.deleteIfExists(made);
            }
            return fd;
        } finally {
            Files.deleteIfExists(directory);
        }
    }

    /**
     * A new directory beside {@code file} that only this user may enter, with
     * a short name, so that the socket's path in it is hardly longer than the
     * file's. A missing or closed parent directory fails as a bind would.
     */
    private static Path privateDirectoryBeside(Path file) throws IOException {
        for (int attempt = 0; ; attempt++) {
            Path directory = file.resolveSibling("." + Long.toString(ThreadLocalRandom.current().nextLong(36L * 36 * 36 * 36 * 36), 36));
            try {
                Files.createDirectory(directory);
                // Whatever the umask left: the owner alone, who binds in it.
                Files.setPosixFilePermissions(directory, PosixFilePermissions.fromString("rwx------"));
                return directory;
            } catch (FileAlreadyExistsException e) {
                if (attempt == 100) {
                    throw e;
                }
            } catch (NoSuchFileException e) {
                throw new UnixIOException(Errno.ENOENT, "No such file or directory");
            } catch (AccessDeniedException e) {
                throw new UnixIOException(Errno.EACCES, "Permission denied");
            }
        }
    }

    private static Path freshNameBeside(Path file) {
        return file.resolveSibling(".tarvel-" + Long.toString(ThreadLocalRandom.current().nextLong() & Long.MAX_VALUE, 36));
    }

    private static void putBack(Path aside, Path file) throws IOException {
        try {
            Files.createLink(file, aside);
        } catch (FileAlreadyExistsException e) {
            throw nameTaken(aside, file, e);
        } catch (IOException e) {
            // link(2) may be refused (another user's file under fs.protected_hardlinks):
            // a rename back, which the JDK makes only if the name is still free.
            try {
                Files.move(aside, file);
            } catch (FileAlreadyExistsException taken) {
                throw nameTaken(aside, file, taken);
            }
            return;
        }
        Files.delete(aside);
    }

    private static IOException nameTaken(Path aside, Path file, IOException cause) {
        return new IOException("moved " + file + " aside to " + aside + " to remove a socket file, found another file,"
                + " and cannot put it back because something has taken the name meanwhile; it stays at " + aside, cause);
    }

    /**
     * The owner's uid of a file that the rule of a sticky directory keeps this
     * process from removing (neither the file nor the directory is this
     * user's, and this user is not root), or -1 when that rule does not
     * apply or the file is gone. This process could not remove its own
     * second name for such a file either.
     */
    static long stickyOwner(Path file) throws IOException {
        Path directory = file.toAbsolutePath().getParent();
        Map<String, Object> dir = Files.readAttributes(directory, "unix:mode,uid");
        if (((Integer) dir.get("mode") & S_ISVTX) == 0) {
            return -1;
        }
        long self = UnixSocket.effectiveUid();
        long owner;
        try {
            owner = ownerOf(file);
        } catch (NoSuchFileException e) {
            return -1;
        }
        boolean mayRemove = self == 0 || owner == self || Integer.toUnsignedLong((Integer) dir.get("uid")) == self;
        return mayRemove ? -1 : owner;
    }

    /** The uid of the file itself, not of what a link points to. */
    static long ownerOf(Path file) throws IOException {
        return Integer.toUnsignedLong((Integer) Files.getAttribute(file, "unix:uid", LinkOption.NOFOLLOW_LINKS));
    }
}
