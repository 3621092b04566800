package orvant.unix;

/**
 * What {@link UnixServerSocket#bind(UnixSocketAddress, BindOption...)} may do
 * with the socket file of a filesystem address. None is on by default: by
 * default binding never deletes anything. Both are ignored for names in the
 * abstract namespace, which have no file.
 */
public enum BindOption {
    /**
     * Before binding, remove an existing file at the path only if it is a
     * socket that nothing listens on any more. A live server's socket, a
     * regular file, a directory or a symbolic link is never removed, and bind
     * then fails with the kernel's error.
     *
     * <p>How a live server is told from a stale file: first the kernel's table
     * of this network namespace's sockets (/proc/net/unix); a socket bound to
     * this very path, as an absolute path, is live, and nothing connects to
     * it. Only when the table shows none does a connect decide, and only a
     * refused connect makes the file stale. That connect reaches a live server
     * that the table cannot show: one in another network namespace (a
     * container that shares the directory), one that bound the file by a
     * relative path or through a link, or one whose file was renamed. Such a
     * server sees a connection that closes at once (a one-shot server, such
     * as {@code socat UNIX-LISTEN:path}, takes it as its one connection), and
     * if its queue is full the connect waits, on a thread of its own, until
     * the server accepts; bind counts it as live after half a second.
     *
     * <p>The file is then renamed aside and removed only if it is still the
     * very socket examined and still stale; anything else is put back at
     * once. Two servers that replace the same stale file at the same moment,
     * in one process or in two, end with one bound and the other failing with
     * EADDRINUSE.
     *
     * <p>A file that is left makes the bind fail with the kernel's
     * {@link UnixIOException} (errno 98, EADDRINUSE, "Address already in
     * use"), whose {@linkplain Throwable#getCause() cause} is an {@link
     * java.io.IOException IOException} that says why, in a message such as "/tmp/x.sock
     * was not replaced: it is another user's socket file (uid 1001) in the
     * sticky directory /tmp, which this process may not remove". The reasons:
     * this process may not remove the file (the directory is not writable to
     * it; it is another user's file in a sticky directory; the kernel refuses
     * a hard link to another user's file under fs.protected_hardlinks, and the
     * check needs one); a server listens on it (the kernel's table lists it,
     * a connect was accepted, or a connect still waited after half a second:
     * a full queue); or it is not a socket. A bind that succeeds after all
     * (the file went away meanwhile) carries no reason.
     */
    REPLACE_STALE_SOCKET,
    /**
     * When the server closes, remove its socket file, and only if the file at
     * the path is still the socket that this server made.
     */
    DELETE_ON_CLOSE
}
