package orvant.unix.tool;

import java.util.List;
import java.util.Locale;

import orvant.unix.UnixSocketAddress;

/**
 * What the command line asks for, after every check that needs no socket.
 *
 * @param command what to do
 * @param address where to connect or listen; null for {@code demo} and {@code help}
 * @param keep listen: accept connections one after another until stopped
 * @param credentials send (connect) or receive (listen) one credentials byte first
 * @param closeOnEof close the connection once standard input ends
 * @param replaceStale listen: remove a socket file at the path that nothing listens on
 */
record CommandLine(Command command, UnixSocketAddress address, boolean keep, boolean credentials,
                   boolean closeOnEof, boolean replaceStale) {

    enum Command { CONNECT, LISTEN, DEMO, HELP }

    static final String SYNOPSIS = """
            usage: tarvel connect [--creds] [--close-on-eof] ADDRESS
                   tarvel listen [--keep] [--creds] [--close-on-eof] [--replace-stale] ADDRESS
                   tarvel demo
                   tarvel --help
            """;

    static final String HELP = SYNOPSIS + """

            A netcat for Unix-domain stream sockets: standard input goes to the
            socket, and what arrives on the socket goes to standard output.

            ADDRESS is a filesystem path, or @NAME for NAME in Linux's abstract
            namespace (no file; gone when the socket closes).

            Commands:
              connect   connect to ADDRESS and relay until the peer closes
              listen    listen at ADDRESS, accept one connection and relay it;
                        each peer's pid, uid and gid, as the kernel recorded them
                        when it connected, go to standard error. A socket file
                        that listen made is removed when it stops.
              demo      run the demonstration: a server and a client in one program

            Options:
              --keep           listen: accept connections one after another, until
                               stopped; standard input goes to the current one
              --creds          connect: first send one byte (0) with this process's
                               pid, uid and gid; listen: first receive one byte and
                               print it and the credentials that came with it to
                               standard error (the byte is not copied to standard output)
              --close-on-eof   close the connection once standard input ends: the
                               peer reads end of stream, and what it sends after that
                               is lost. Without it tarvel stops writing at the end of
                               standard input and reads on until the peer closes.
              --replace-stale  listen: first remove a socket file at ADDRESS that
                               nothing listens on any more
              -h, --help       print this text

            Exit status: 0 done, 1 a runtime error (the message names the address
            and the system's error text), 2 a usage error.
            """;

    /** The command line is wrong; the message says how. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    static CommandLine parse(List<String> args) throws UsageException {
        if (args.isEmpty()) {
            throw new UsageException("no command given");
        }
        String first = args.get(0);
        if (args.contains("-h") || args.contains("--help") || first.equals("help")) {
            return new CommandLine(Command.HELP, null, false, false, false, false);
        }
        Command command = switch (first) {
            case "connect" -> Command.CONNECT;
            case "listen" -> Command.LISTEN;
            case "demo" -> Command.DEMO;
            default -> throw new UsageException("unknown command '" + first + "'");
        };
        boolean keep = false;
        boolean credentials = false;
        boolean closeOnEof = false;
        boolean replaceStale = false;
        String address = null;
        boolean optionsEnded = false;
        for (String arg : args.subList(1, args.size())) {
            if (!optionsEnded && arg.equals("--")) {
                optionsEnded = true;
            } else if (!optionsEnded && arg.startsWith("-") && arg.length() > 1) {
                boolean listenOnly = arg.equals("--keep") || arg.equals("--replace-stale");
                if (command == Command.DEMO || listenOnly && command != Command.LISTEN) {
                    throw unknownOption(command, arg);
                }
                switch (arg) {
                    case "--creds" -> credentials = true;
                    case "--close-on-eof" -> closeOnEof = true;
                    case "--keep" -> keep = true;
                    case "--replace-stale" -> replaceStale = true;
                    default -> throw unknownOption(command, arg);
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
            return new CommandLine(command, null, false, false, false, false);
        }
        if (address == null) {
            throw new UsageException(first + " needs an ADDRESS");
        }
        return new CommandLine(command, parseAddress(address), keep, credentials, closeOnEof, replaceStale);
    }

    private static UsageException unknownOption(Command command, String option) {
        return new UsageException("unknown option '" + option + "' for " + command.name().toLowerCase(Locale.ROOT));
    }

    private static UnixSocketAddress parseAddress(String text) throws UsageException {
        try {
            return UnixSocketAddress.parse(text);
        } catch (IllegalArgumentException e) {
            throw new UsageException("bad address '" + text + "': " + e.getMessage());
        }
    }
}
