package orvant.unix;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayDeque;
import java.util.Deque;

/**
 * Reads /proc/net/unix, the kernel's list of the Unix-domain sockets of this
 * process's network namespace, each with the name it was bound to, exactly as
 * its program gave it (a path may be relative to that program's directory).
 */
final class SocketTable {
    private static final Path TABLE = Paths.get("/proc/net/unix");
    /** Num, RefCount, Protocol, Flags, Type, St and Inode come before the name. */
    private static final int FIELDS_BEFORE_NAME = 7;

    private SocketTable() {
    }

    /**
     * True when a socket of this network namespace, of any type and in any
     * state, is bound to this absolute path as written (after "." and ".."
     * and repeated slashes are taken out of both). False when none is, and
     * when the table cannot be read: a socket bound to a relative path, or
     * in another network namespace, never shows here.
     */
    static boolean listsSocketAt(Path absolute) {
        try {
            return listsSocketAt(absolute.toString(), Files.readAllBytes(TABLE));
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }

    static boolean listsSocketAt(String absolutePath, byte[] table) {
        String wanted = lexicallyNormal(absolutePath);
        int lineStart = 0;
        boolean header = true;
        while (lineStart < table.length) {
            int lineEnd = lineStart;
            while (lineEnd < table.length && table[lineEnd] != '\n') {
                lineEnd++;
            }
            if (!header) {
                String name = boundName(table, lineStart, lineEnd);
                if (name != null && name.startsWith("/") && lexicallyNormal(name).equals(wanted)) {
                    return true;
                }
            }
            header = false;
            lineStart = lineEnd + 1;
        }
        return false;
    }

    /** The name after the seven fields of a line, or null for a socket bound to no name. */
    private static String boundName(byte[] table, int start, int end) {
        int at = start;
        for (int field = 0; field < FIELDS_BEFORE_NAME; field++) {
            while (at < end && table[at] == ' ') {
                at++;  // the inode is padded on the left
            }
            while (at < end && table[at] != ' ') {
                at++;
            }
        }
        if (at + 1 >= end) {
            return null;
        }
        // One space, then the name's bytes as they are (it may itself hold spaces).
        return new String(table, at + 1, end - at - 1, StandardCharsets.UTF_8);
    }

    /** The path with "", "." and ".." components resolved as text, without asking the file system. */
    static String lexicallyNormal(String absolutePath) {
        Deque<String> components = new ArrayDeque<>();
        for (String component : absolutePath.split("/")) {
            if (component.isEmpty() || component.equals(".")) {
                continue;
            }
            if (component.equals("..")) {
                components.pollLast();
            } else {
                components.addLast(component);
            }
        }
        return "/" + String.join("/", components);
    }
}
