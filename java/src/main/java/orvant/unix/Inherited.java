package orvant.unix;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The sockets that systemd passes to a service it starts (socket activation):
 * descriptors 3 to 3 + {@code LISTEN_FDS} - 1, for the process whose pid is
 * {@code LISTEN_PID}, named by {@code LISTEN_FDNAMES} (colon-separated, in
 * the same order) where the unit gives names. Each descriptor is handed out
 * once, checked first for the kind of socket asked for, and made
 * close-on-exec, as sd_listen_fds(3) does, so that a program this process
 * starts does not hold it.
 */
final class Inherited {
    /** The first descriptor that systemd passes (SD_LISTEN_FDS_START). */
    static final int FIRST = 3;

    private static final Set<Integer> HANDED_OUT = ConcurrentHashMap.newKeySet();

    /** One descriptor passed, and its name, or null where none was given. */
    record Passed(int fd, String name) {
        @Override
        public String toString() {
            return "descriptor " + fd + (name == null ? "" : " (" + name + ")");
        }
    }

    private Inherited() {
    }

    /**
     * The descriptor passed under {@code name}, or, for null, the one
     * descriptor passed; taken, so that nothing hands it out again.
     *
     * @param listening true for a listening socket (the unit's {@code
     *     Accept=no}), false for one connection ({@code Accept=yes})
     */
    static Passed take(String name, boolean listening) throws IOException {
        List<Passed> passed = passed();
        Passed chosen = null;
        if (name == null) {
            if (passed.size() != 1) {
                throw new IOException(passed.size() + " descriptors were passed (" + names(passed)
                        + "): name the one to take");
            }
            chosen = passed.get(0);
        } else {
            for (Passed candidate : passed) {
                if (name.equals(candidate.name())) {
                    chosen = candidate;
                    break;
                }
            }
            if (chosen == null) {
                throw new IOException("no descriptor named " + name + " was passed (" + names(passed) + ")");
            }
        }
        String kind = kindOf(chosen.fd());
        String wanted = listening ? "a listening Unix-domain stream socket" : "a connected Unix-domain stream socket";
        if (!kind.equals(wanted)) {
            throw new IOException(chosen + " is not " + wanted + ": it is " + kind);
        }
        if (!HANDED_OUT.add(chosen.fd())) {
            throw new IOException(chosen + " has been taken already");
        }
        Libc.setCloseOnExec(chosen.fd());
        return chosen;
    }

    /** The address the socket passed is bound to, as the kernel names it. */
    static UnixSocketAddress addressOf(Passed passed) throws IOException {
        int fd = passed.fd();
        byte[] name = Libc.socketName(fd);
        if (name.length == 0) {
            throw new IOException(passed + " is bound to no name");
        }
        try {
            if (name[0] == 0) {
                return UnixSocketAddress.abstractName(new String(name, 1, name.length - 1, StandardCharsets.UTF_8));
            }
            return UnixSocketAddress.path(new String(name, StandardCharsets.UTF_8));
        } catch (IllegalArgumentException e) {
            throw new IOException("descriptor " + fd + " is bound to a name that this JVM cannot spell: "
                    + e.getMessage(), e);
        }
    }

    /** The descriptors passed to this process, as systemd's variables describe them. */
    private static List<Passed> passed() throws IOException {
        String pid = System.getenv("LISTEN_PID");
        String fds = System.getenv("LISTEN_FDS");
        if (pid == null || fds == null) {
            throw new IOException("no sockets were passed to this process: LISTEN_PID and LISTEN_FDS are not set"
                    + " (systemd's socket activation sets them)");
        }
        long own = ProcessHandle.current().pid();
        if (!pid.equals(Long.toString(own))) {
            throw new IOException("the sockets of LISTEN_FDS were passed to process " + pid + ", not to this one ("
                    + own + ")");
        }
        int count;
        try {
            count = Integer.parseInt(fds);
        } catch (NumberFormatException e) {
            count = -1;
        }
        if (count < 1) {
            throw new IOException("LISTEN_FDS is not a number of descriptors: '" + fds + "'");
        }
        String names = System.getenv("LISTEN_FDNAMES");
        String[] each = names == null ? new String[0] : names.split(":", -1);
        List<Passed> passed = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            passed.add(new Passed(FIRST + i, i < each.length ? each[i] : null));
        }
        return passed;
    }

    private static String names(List<Passed> passed) {
        List<String> all = new ArrayList<>();
        for (Passed one : passed) {
            all.add(one.toString());
        }
        return String.join(", ", all);
    }

    /** What the descriptor is, in the words of {@link #take}'s message. */
    private static String kindOf(int fd) throws IOException {
        int domain;
        try {
            domain = Libc.socketOption(fd, Libc.SO_DOMAIN);
        } catch (UnixIOException e) {
            if (e.errno() == Errno.ENOTSOCK) {
                return "not a socket";
            }
            if (e.errno() == Errno.EBADF) {
                return "not open";
            }
            throw e;
        }
        if (domain != Libc.AF_UNIX) {
            return "a socket of another family (" + (domain == 2 ? "IPv4" : domain == 10 ? "IPv6" : "family " + domain)
                    + "), not a Unix-domain one";
        }
        int type = Libc.socketOption(fd, Libc.SO_TYPE);
        if (type != Libc.SOCK_STREAM) {
            return "a Unix-domain socket of another type (" + (type == 2 ? "datagram" : type == 5 ? "seqpacket"
                    : "type " + type) + "), not a stream socket";
        }
        return Libc.socketOption(fd, Libc.SO_ACCEPTCONN) == 1 ? "a listening Unix-domain stream socket"
                : "a connected Unix-domain stream socket";
    }
}
