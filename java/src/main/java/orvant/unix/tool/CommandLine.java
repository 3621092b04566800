package orvant.unix.tool;

import java.math.BigDecimal;
import java.math.RoundingMode;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Pattern;

import orvant.unix.UnixSocketAddress;

/**
 * What the command line asks for, after every check that needs no socket.
 *
 * @param command what to do
 * @param address where to connect or listen; null for {@code demo} and {@code help}
 * @param keep listen: accept connections one after another until stopped
 * @param credentials send (connect) or receive (listen) one credentials byte first
 * @param graceMillis after the end of standard input, how long the peer may stay
 *     quiet before the connection is closed; 0 closes it at once
 * @param replaceStale listen: remove a socket file at the path that nothing listens on
 * @param backlog listen: the listen queue's length; 0 for the library's default
 * @param mode listen: the socket file's permissions; null leaves them to the umask
 * @param inherited listen: take the socket that systemd passed instead of binding one
 * @param inheritedName its name in LISTEN_FDNAMES; null for the one socket passed
 */
record CommandLine(Command command, UnixSocketAddress address, boolean keep, boolean credentials,
                   int graceMillis, boolean replaceStale, int backlog, Set<PosixFilePermission> mode,
                   boolean inherited, String inheritedName) {

    enum Command { CONNECT, LISTEN, DEMO, HELP }

    static final int DEFAULT_GRACE_MILLIS = 500;

    static final String SYNOPSIS = """
            usage: tarvel connect [--creds] [--grace SECONDS | --close-on-eof] [--] ADDRESS
                   tarvel listen [--keep] [--creds] [--grace SECONDS | --close-on-eof]
                                 [--replace-stale] [--backlog N] [--mode MODE] [--] ADDRESS
                   tarvel listen --inherited[=NAME] [--keep] [--creds] [--grace SECONDS | --close-on-eof]
                   tarvel demo
                   tarvel --help
            """;

    static final String HELP = SYNOPSIS + """

            A netcat for Unix-domain stream sockets: standard input goes to the
            socket, and what arrives on the socket goes to standard output.

            ADDRESS is a filesystem path, or @NAME for NAME in Linux's abstract
            namespace (no file; gone when the socket closes).

            Commands:
              connect   connect to ADDRESS and relay until the peer closes or,
                        after the end of standard input, falls quiet
              listen    listen at ADDRESS, accept one connection and relay it;
                        each peer's pid, uid and gid, as the kernel recorded them
                        when it connected, go to standard error. A socket file
                        that listen made is removed when it stops.
              demo      run the demonstration: a server and a client in one program

            As socat does, when one direction ends tarvel passes the end on and
            keeps the other going for a grace period (0.5 seconds unless --grace
            says otherwise), then closes the connection. At the end of standard
            input it shuts down its writing (the peer reads end of stream at
            once) and reads on until the peer has sent nothing for the grace
            period. When the peer's stream ends first, tarvel goes on sending
            standard input until that ends or is quiet for the grace period. A
            closed standard input is an empty one.

            Options:
              --keep            listen: accept connections one after another, until
                                stopped; standard input goes to the current one, and
                                input that no connection took waits for the next
              --creds           connect: first send one byte (0) with this process's
                                pid, uid and gid; listen: first receive one byte and
                                print it and the credentials that came with it to
                                standard error (the byte is not copied to standard output)
              --grace SECONDS   the grace period after the end of standard input,
                                such as 2 or 0.25; 0 closes at once
              --close-on-eof    the same as --grace 0: the connection closes as soon as
                                either direction ends; the peer reads end of stream
                                after the last byte, and what it sends after that is lost
              --replace-stale   listen: first remove a socket file at ADDRESS that
                                nothing listens on any more
              --backlog N       listen: how many connections the kernel queues until
                                they are accepted (50 unless given)
              --mode MODE       listen: the socket file's permissions, which decide
                                who may connect, in octal (660) or as ls shows them
                                (rw-rw----); the file is never more open than that.
                                A path only: an abstract name has no file
              --inherited[=NAME] listen: take the socket that systemd passed
                                (socket activation; NAME from FileDescriptorName=)
                                instead of ADDRESS: a listening one (Accept=no)
                                is accepted on, a connection (Accept=yes) relayed
              --                end of options: what follows is the ADDRESS
              -h, --help        print this text

            Exit status: 0 done, 1 a runtime error (the message names the address
            and the system's error text), 2 a usage error, 130 after Ctrl-C
            (SIGINT) and 143 after SIGTERM (128 and the signal's number).
            """;

    private static final Pattern SECONDS = Pattern.compile("[0-9]+(\\.[0-9]*)?|\\.[0-9]+");
    private static final Pattern OCTAL_MODE = Pattern.compile("0?[0-7]{3}");
    private static final Pattern SYMBOLIC_MODE = Pattern.compile("([r-][w-][x-]){3}");
    /** The options that take a value, as {@code --option VALUE} or {@code --option=VALUE}. */
    private static final List<String> WITH_VALUE = List.of("--grace", "--backlog", "--mode");
    private static final List<String> LISTEN_ONLY = List.of("--keep", "--replace-stale", "--backlog", "--mode",
            "--inherited");
    /** What binds a socket of its own, which an inherited one has already. */
    private static final List<String> BINDING = List.of("--replace-stale", "--backlog", "--mode");

    /** The command line is wrong; the message says how. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        /** Whether the synopsis helps: not when one value was wrong and the message says which. */
        private final boolean showSynopsis;

        UsageException(String message) {
            this(message, true);
        }

        UsageException(String message, boolean showSynopsis) {
            super(message);
            this.showSynopsis = showSynopsis;
        }

        boolean showSynopsis() {
            return showSynopsis;
        }
    }

    static CommandLine parse(List<String> args) throws UsageException {
        if (args.isEmpty()) {
            throw new UsageException("no command given");
        }
        String first = args.get(0);
        int optionsEnd = args.indexOf("--");
        List<String> options = optionsEnd < 0 ? args : args.subList(0, optionsEnd);
        if (options.contains("-h") || options.contains("--help") || first.equals("help")) {
            return new CommandLine(Command.HELP, null, false, false, DEFAULT_GRACE_MILLIS, false, 0, null, false, null);
        }
        Command command = switch (first) {
            case "connect" -> Command.CONNECT;
            case "listen" -> Command.LISTEN;
            case "demo" -> Command.DEMO;
            default -> throw new UsageException("unknown command '" + first + "'");
        };
        boolean keep = false;
        boolean credentials = false;
        int graceMillis = DEFAULT_GRACE_MILLIS;
        boolean replaceStale = false;
        int backlog = 0;
        Set<PosixFilePermission> mode = null;
        boolean inherited = false;
        String inheritedName = null;
        String binding = null;
        String address = null;
        boolean optionsEnded = false;
        for (int i = 1; i < args.size(); i++) {
            String arg = args.get(i);
            if (!optionsEnded && arg.equals("--")) {
                optionsEnded = true;
            } else if (!optionsEnded && arg.startsWith("-") && arg.length() > 1) {
                int equals = arg.indexOf('=');
                String option = equals > 0 && (WITH_VALUE.contains(arg.substring(0, equals))
                        || arg.startsWith("--inherited=")) ? arg.substring(0, equals) : arg;
                if (command == Command.DEMO || LISTEN_ONLY.contains(option) && command != Command.LISTEN) {
                    throw unknownOption(command, option);
                }
                String value = null;
                if (WITH_VALUE.contains(option)) {
                    if (arg.equals(option) && i + 1 == args.size()) {
                        throw new UsageException(option + " needs " + switch (option) {
                            case "--grace" -> "a number of seconds";
                            case "--backlog" -> "a number of connections";
                            default -> "a mode, such as 660";
                        });
                    }
                    value = arg.equals(option) ? args.get(++i) : arg.substring(option.length() + 1);
                }
                switch (option) {
                    case "--creds" -> credentials = true;
                    case "--close-on-eof" -> graceMillis = 0;
                    case "--grace" -> graceMillis = graceMillis(value);
                    case "--keep" -> keep = true;
                    case "--replace-stale" -> replaceStale = true;
                    case "--backlog" -> backlog = backlog(value);
                    case "--mode" -> mode = mode(value);
                    case "--inherited" -> {
                        inherited = true;
                        inheritedName = arg.equals(option) ? null : arg.substring(option.length() + 1);
                        if (inheritedName != null && inheritedName.isEmpty()) {
                            throw new UsageException("--inherited= needs a name, or no = for the one socket passed", false);
                        }
                    }
                    default -> throw unknownOption(command, option);
                }
                if (BINDING.contains(option)) {
                    binding = option;
                }
            } else if (command == Command.DEMO) {
                throw new UsageException("demo takes no address");
            } else if (address != null) {
                throw new UsageException("more than one address: '" + address + "' and '" + arg + "'");
            } else {
                address = arg;
            }
        }
        if (command == Command.DEMO) {
            return new CommandLine(command, null, false, false, DEFAULT_GRACE_MILLIS, false, 0, null, false, null);
        }
        if (inherited) {
            if (address != null) {
                throw new UsageException("--inherited takes the socket that systemd passed: no ADDRESS besides it");
            }
            if (binding != null) {
                throw new UsageException(binding + " is for a socket that listen binds, not for an inherited one");
            }
            return new CommandLine(command, null, keep, credentials, graceMillis, false, 0, null, true, inheritedName);
        }
        if (address == null) {
            throw new UsageException(first + " needs an ADDRESS");
        }
        UnixSocketAddress parsed = parseAddress(address);
        if (mode != null && parsed.isAbstract()) {
            throw new UsageException("--mode is for a path's socket file; " + parsed + " is an abstract name, which has"
                    + " none", false);
        }
        return new CommandLine(command, parsed, keep, credentials, graceMillis, replaceStale, backlog, mode, false, null);
    }

    private static UsageException unknownOption(Command command, String option) {
        return new UsageException("unknown option '" + option + "' for " + command.name().toLowerCase(Locale.ROOT));
    }

    /** Seconds as a plain decimal number, rounded up to whole milliseconds so that no small grace becomes 0. */
    private static int graceMillis(String text) throws UsageException {
        if (!SECONDS.matcher(text).matches()) {
            throw new UsageException("--grace takes a number of seconds, such as 0.5, not '" + text + "'", false);
        }
        BigDecimal millis = new BigDecimal(text).movePointRight(3).setScale(0, RoundingMode.CEILING);
        if (millis.compareTo(BigDecimal.valueOf(Integer.MAX_VALUE)) > 0) {
            throw new UsageException("--grace is at most " + Integer.MAX_VALUE / 1000 + " seconds, not " + text, false);
        }
        return millis.intValue();
    }

    private static int backlog(String text) throws UsageException {
        try {
            int backlog = Integer.parseInt(text);
            if (backlog > 0) {
                return backlog;
            }
        } catch (NumberFormatException e) {
            // said below
        }
        throw new UsageException("--backlog takes a number of connections above 0, such as 128, not '" + text + "'", false);
    }

    /** Octal (660, 0660) or as ls shows it (rw-rw----); no setuid, setgid or sticky bits, which a socket file has no use for. */
    private static Set<PosixFilePermission> mode(String text) throws UsageException {
        if (SYMBOLIC_MODE.matcher(text).matches()) {
            return PosixFilePermissions.fromString(text);
        }
        if (!OCTAL_MODE.matcher(text).matches()) {
            throw new UsageException("--mode takes permissions in octal, such as 660, or as ls shows them, such as"
                    + " rw-rw----, not '" + text + "'", false);
        }
        int bits = Integer.parseInt(text, 8);
        StringBuilder symbolic = new StringBuilder();
        for (int shift = 6; shift >= 0; shift -= 3) {
            int three = bits >> shift & 7;
            symbolic.append((three & 4) != 0 ? 'r' : '-').append((three & 2) != 0 ? 'w' : '-').append((three & 1) != 0 ? 'x' : '-');
        }
        return PosixFilePermissions.fromString(symbolic.toString());
    }

    private static UnixSocketAddress parseAddress(String text) throws UsageException {
        try {
            return UnixSocketAddress.parse(text);
        } catch (IllegalArgumentException e) {
            int length = nameBytes(text.startsWith("@") ? text.substring(1) : text);
            if (length > UnixSocketAddress.MAX_NAME_BYTES) {
                // Without the name: at this length it would fill the screen.
                throw new UsageException("the address is " + length + " bytes long; a socket address holds at most "
                        + UnixSocketAddress.MAX_NAME_BYTES, false);
            }
            throw new UsageException("bad address '" + text + "': " + e.getMessage(), false);
        }
    }

    /**
     * The name's length in modified UTF-8, the encoding in which the library
     * hands it to the kernel: U+0000 takes two bytes, each surrogate three.
     */
    private static int nameBytes(String name) {
        int length = 0;
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            length += c >= 0x0001 && c <= 0x007F ? 1 : c <= 0x07FF ? 2 : 3;
        }
        return length;
    }
}
