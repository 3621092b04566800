package orvant.unix;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * What {@link BindOption#REPLACE_STALE_SOCKET} does before the bind: removes
 * the file at the path only if it is a socket that nothing listens on, and
 * otherwise says why it left the file, which the bind attaches to its
 * EADDRINUSE.
 */
final class StaleSocketFile {
    /** What the library decides without being asked: here, a file it removes. */
    private static final System.Logger LOG = System.getLogger("orvant.unix");
    private static final int S_IFMT = 0170000;
    /** How long the stale check waits for its connect; the kernel refuses a stale file at once. */
    private static final long STALE_CHECK_MILLIS = 500;
    private static final String SOCKET = "a socket";
    private static final String LISTED = "the kernel's table of sockets (/proc/net/unix) lists a socket bound to it";
    private static final String REPLACED_MEANWHILE = "another file took its place while it was checked";
    private static final String FULL_QUEUE = "something listens on it and its queue of connections is full";

    private StaleSocketFile() {
    }

    /**
     * Removes the file at the address's path only if it is a socket that
     * nothing listens on: none that the kernel's table shows at this path, and
     * a connect to the file itself is refused.
     *
     * @return null when the file was removed or there was none; else why it
     *     was left, as a clause that follows "was not replaced: "
     * @throws IOException when the file cannot be examined, moved or removed
     */
    static String replaceIfStale(UnixSocketAddress address) throws IOException {
        Path file = Paths.get(address.name());
        Path directory = file.toAbsolutePath().getParent();
        String kind;
        try {
            kind = kindOfFile(file);
        } catch (AccessDeniedException e) {
            // The kernel's bind is refused the same way, and says so itself.
            return "this process may not search a directory on the way to it";
        }
        if (kind == null) {
            return null;
        }
        if (!kind.equals(SOCKET)) {
            return "it is " + kind + ", not a socket, and only a socket file is ever replaced";
        }
        if (SocketTable.listsSocketAt(file.toAbsolutePath())) {
            return LISTED;  // live, and nothing connects to it
        }
        long stickyOwner = SocketFile.stickyOwner(file);
        if (stickyOwner != -1) {
            return "it is another user's socket file (uid " + stickyOwner + ") in the sticky directory " + directory
                    + ", which this process may not remove";
        }
        // The pin holds the very inode examined: the connect below reaches that
        // file and no newer one bound at the path meanwhile, and no new file
        // can take its number, so an equal (dev, ino) later is this file. It
        // may be a new server's file already, which the table shows by now.
        Path pin;
        try {
            pin = SocketFile.pin(file);
        } catch (AccessDeniedException e) {
            return "this process may not write to the directory " + directory + ", so it may not remove the file";
        } catch (IOException e) {
            return whyLinkRefused(file, e);
        }
        if (pin == null) {
            return null;  // gone meanwhile
        }
        try {
            SocketFile.Identity examined = SocketFile.identity(pin);
            if (examined == null) {
                return REPLACED_MEANWHILE;
            }
            if (SocketTable.listsSocketAt(file.toAbsolutePath())) {
                return LISTED;
            }
            String live = whyNotRefused(probeAddress(pin, address));
            if (live != null) {
                return live;
            }
            if (!SocketFile.removeIfStill(file, examined)) {
                return REPLACED_MEANWHILE;
            }
            LOG.log(System.Logger.Level.INFO, "removed the stale socket file {0}, on which nothing listened any more, to"
                    + " bind in its place", file);
            return null;
        } finally {
            Files.deleteIfExists(pin);
        }
    }

    /**
     * Attaches why the file was not replaced to the bind's EADDRINUSE, as an
     * IOException that names the path; any other error, or none to attach,
     * leaves the exception as it is.
     *
     * @return the exception given, to be thrown
     */
    static UnixIOException withReason(UnixIOException bindFailure, UnixSocketAddress address, String notReplaced) {
        if (notReplaced != null && bindFailure.errno() == Errno.EADDRINUSE) {
            bindFailure.initCause(new IOException(address.name() + " was not replaced: " + notReplaced));
        }
        return bindFailure;
    }

    /** "a socket", "a regular file", ... for what the path holds itself (a link is not followed), or null for nothing. */
    private static String kindOfFile(Path file) throws IOException {
        int mode;
        try {
            mode = (Integer) Files.getAttribute(file, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return null;
        }
        switch (mode & S_IFMT) {
            case 0140000: return SOCKET;
            case 0120000: return "a symbolic link";
            case 0100000: return "a regular file";
            case 0040000: return "a directory";
            case 0010000: return "a named pipe";
            default: return "a device file";
        }
    }

    /** link(2) refused for another reason than the directory's permissions: fs.protected_hardlinks, most often. */
    private static String whyLinkRefused(Path file, IOException refusal) throws IOException {
        long owner;
        try {
            owner = SocketFile.ownerOf(file);
        } catch (NoSuchFileException gone) {
            return REPLACED_MEANWHILE;
        }
        if (owner != UnixSocket.effectiveUid()) {
            return "it is another user's socket file (uid " + owner + "), and the kernel refuses this process a hard link"
                    + " to it (fs.protected_hardlinks), which the check needs to hold the very file it examines";
        }
        return "the hard link that holds it while it is checked could not be made (" + refusal.getMessage() + ")";
    }

    /** The pin's name as an address; the path itself when that name is too long to connect to. */
    private static UnixSocketAddress probeAddress(Path pin, UnixSocketAddress address) {
        try {
            return UnixSocketAddress.path(pin.toString());
        } catch (IllegalArgumentException e) {
            return address;
        }
    }

    /**
     * Null when a connect to the address is refused: nobody listens; else why
     * the file counts as live. A connect to a live server whose queue is full
     * waits until that server accepts; one still waiting after {@value
     * #STALE_CHECK_MILLIS} ms counts as a live server, and leaves the queue
     * at once.
     */
    private static String whyNotRefused(UnixSocketAddress address) throws IOException {
        try {
            int fd = Connects.connect(address, () -> UnixSocket.connectNumber(address), ConnectionCore.deadlineIn(STALE_CHECK_MILLIS),
                    STALE_CHECK_MILLIS, null);
            UnixSocket.closeNumber(fd);
            return "a connect to it was accepted: something listens on it";
        } catch (SocketTimeoutException e) {
            return "a connect to it still waited after " + STALE_CHECK_MILLIS + " ms: " + FULL_QUEUE;
        } catch (UnixIOException e) {
            return e.errno() == Errno.ECONNREFUSED ? null
                    : "a connect to it failed with \"" + e.getMessage() + "\" instead of being refused";
        }
    }
}
