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
     * socket that nothing listens on any more (a connect to it is refused). A
     * live server's socket, a regular file, a directory or a symbolic link is
     * never removed, and bind then fails with the kernel's error.
     */
    REPLACE_STALE_SOCKET,
    /**
     * When the server closes, remove its socket file, and only if the file at
     * the path is still the socket that this server made.
     */
    DELETE_ON_CLOSE
}
