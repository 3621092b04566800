package orvant.unix;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Reads a library file's ELF headers and dynamic symbols before the dynamic
 * loader sees it: the loader maps a truncated file's segments past its end
 * (SIGBUS, the VM dies) and loads any other library without a word.
 */
final class ElfLibrary {
    static final int EM_X86_64 = 62;
    static final int EM_AARCH64 = 183;
    private static final Map<Integer, String> MACHINES = Map.of(3, "i386", 40, "ARM", EM_X86_64, "x86-64",
            EM_AARCH64, "AArch64", 243, "RISC-V", 21, "PowerPC64", 22, "S/390");
    private static final int HEADER_SIZE = 64;
    private static final int PROGRAM_HEADER_SIZE = 56;
    private static final int SECTION_HEADER_SIZE = 64;
    private static final int SYMBOL_SIZE = 24;
    private static final int PT_LOAD = 1;
    private static final int PT_DYNAMIC = 2;
    private static final int SHT_DYNSYM = 11;
    private static final long DT_HASH = 4;
    private static final long DT_STRTAB = 5;
    private static final long DT_SYMTAB = 6;
    private static final long DT_STRSZ = 10;
    private static final long DT_GNU_HASH = 0x6ffffef5L;
    /** The loaded segments' p_offset, p_vaddr and p_filesz, for turning the dynamic section's addresses into offsets. */
    private final List<long[]> segments = new ArrayList<>();
    private final FileChannel channel;
    private final long size;

    private ElfLibrary(FileChannel channel) throws IOException {
        this.channel = channel;
        this.size = channel.size();
    }

    /**
     * Throws an UnsatisfiedLinkError that says what is wrong ("it is ...")
     * unless the file is a whole 64-bit little-endian ELF shared object for
     * {@code machine} whose dynamic symbols define every one of {@code names}.
     */
    static void check(Path file, int machine, List<String> names) {
        try (FileChannel channel = FileChannel.open(file)) {
            new ElfLibrary(channel).check(machine, names);
        } catch (NoSuchFileException e) {
            throw new UnsatisfiedLinkError("there is no such file");
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("it cannot be read: " + e);
        }
    }

    private void check(int machine, List<String> names) throws IOException {
        ByteBuffer header = read(0, Math.min(size, HEADER_SIZE));
        byte[] magic = {0x7f, 'E', 'L', 'F'};
        for (int i = 0; i < magic.length; i++) {
            if (i >= size || header.get(i) != magic[i]) {
                throw refused("it is not an ELF file");
            }
        }
        if (size < HEADER_SIZE) {
            throw refused("it is " + size + " bytes long, too short for an ELF header (" + HEADER_SIZE + " bytes)");
        }
        int elfClass = header.get(4);
        if (elfClass != 2) {
            throw refused("it is a " + (elfClass == 1 ? "32-bit" : "class " + elfClass) + " ELF file, not a 64-bit one");
        }
        if (header.get(5) != 1) {
            throw refused("it is a " + (header.get(5) == 2 ? "big-endian" : "byte order " + header.get(5))
                    + " ELF file, not a little-endian one");
        }
        int type = Short.toUnsignedInt(header.getShort(16));
        if (type != 3) {
            String[] types = {"file of type 0", "relocatable object", "executable", "shared object", "core dump"};
            throw refused("it is an ELF " + (type < types.length ? types[type] : "file of type " + type)
                    + ", not a shared object");
        }
        int fileMachine = Short.toUnsignedInt(header.getShort(18));
        if (fileMachine != machine) {
            throw refused("it is an ELF shared object for " + machineName(fileMachine) + ", not for " + machineName(machine));
        }
        long programHeaders = header.getLong(32);
        long sectionHeaders = header.getLong(40);
        int programHeaderCount = Short.toUnsignedInt(header.getShort(56));
        int sectionHeaderCount = Short.toUnsignedInt(header.getShort(60));
        if (programHeaderCount > 0 && header.getShort(54) != PROGRAM_HEADER_SIZE
                || sectionHeaderCount > 0 && header.getShort(58) != SECTION_HEADER_SIZE) {
            throw refused("it has program or section headers of a size other than 64-bit ELF's");
        }
        long needed = Math.max(end(programHeaders, (long) programHeaderCount * PROGRAM_HEADER_SIZE),
                end(sectionHeaders, (long) sectionHeaderCount * SECTION_HEADER_SIZE));
        if (needed > size) {
            throw truncated(needed);
        }
        ByteBuffer program = read(programHeaders, (long) programHeaderCount * PROGRAM_HEADER_SIZE);
        long[] dynamic = null;
        for (int at = 0; at < program.limit(); at += PROGRAM_HEADER_SIZE) {
            long[] segment = {program.getLong(at + 8), program.getLong(at + 16), program.getLong(at + 32)};
            if (program.getInt(at) == PT_LOAD) {
                segments.add(segment);
                needed = Math.max(needed, end(segment[0], segment[2]));
            } else if (program.getInt(at) == PT_DYNAMIC) {
                dynamic = segment;
            }
        }
        if (needed > size) {
            throw truncated(needed);
        }
        ByteBuffer[] table = dynamicSymbolsFromSections(sectionHeaders, sectionHeaderCount);
        if (table == null && dynamic != null) {
            table = dynamicSymbolsFromDynamicSection(dynamic);
        }
        if (table == null) {
            throw refused("it has no dynamic symbol table to be found, neither through section headers nor through"
                    + " its dynamic section");
        }
        Set<String> defined = defined(table[0], table[1]);
        List<String> missing = new ArrayList<>(names);
        missing.removeAll(defined);
        if (!missing.isEmpty()) {
            String shown = String.join(", ", missing.subList(0, Math.min(3, missing.size())));
            throw refused("it lacks " + (missing.size() == names.size() ? "all " : missing.size() + " of the ")
                    + names.size() + " entry points the library needs: " + shown
                    + (missing.size() > 3 ? " and " + (missing.size() - 3) + " more" : ""));
        }
    }

    /** .dynsym and the string table it links to, or null when the file has no section headers or no .dynsym. */
    private ByteBuffer[] dynamicSymbolsFromSections(long offset, int count) throws IOException {
        ByteBuffer sections = read(offset, (long) count * SECTION_HEADER_SIZE);
        for (int at = 0; at < sections.limit(); at += SECTION_HEADER_SIZE) {
            if (sections.getInt(at + 4) == SHT_DYNSYM) {
                long linked = Integer.toUnsignedLong(sections.getInt(at + 40)) * SECTION_HEADER_SIZE;
                if (linked >= sections.limit()) {
                    throw refused("its .dynsym links to a section that does not exist");
                }
                int strings = (int) linked;
                return new ByteBuffer[] {read(sections.getLong(at + 24), sections.getLong(at + 32)),
                    read(sections.getLong(strings + 24), sections.getLong(strings + 32))};
            }
        }
        return null;
    }

    /**
     * The symbol and string tables that the dynamic section points at, as the
     * loader finds them; a hash table gives the number of symbols. Null if the
     * dynamic section lacks one of them.
     */
    private ByteBuffer[] dynamicSymbolsFromDynamicSection(long[] dynamic) throws IOException {
        ByteBuffer entries = read(dynamic[0], dynamic[2] / 16 * 16);
        Map<Long, Long> values = new HashMap<>();
        for (int at = 0; at < entries.limit() && entries.getLong(at) != 0; at += 16) {
            values.putIfAbsent(entries.getLong(at), entries.getLong(at + 8));
        }
        Long symbols = values.get(DT_SYMTAB);
        Long strings = values.get(DT_STRTAB);
        Long stringsSize = values.get(DT_STRSZ);
        if (symbols == null || strings == null || stringsSize == null
                || !values.containsKey(DT_HASH) && !values.containsKey(DT_GNU_HASH)) {
            return null;
        }
        long count = values.containsKey(DT_HASH)
                ? Integer.toUnsignedLong(read(offsetOf(values.get(DT_HASH)) + 4, 4).getInt(0))
                : countInGnuHash(offsetOf(values.get(DT_GNU_HASH)));
        return new ByteBuffer[] {read(offsetOf(symbols), count * SYMBOL_SIZE), read(offsetOf(strings), stringsSize)};
    }

    /**
     * The number of symbols in a GNU hash table's file: those before its first
     * hashed one, up to the end of the chain that the highest bucket starts
     * (a chain's last entry has its low bit set).
     */
    private long countInGnuHash(long offset) throws IOException {
        ByteBuffer header = read(offset, 16);
        long buckets = Integer.toUnsignedLong(header.getInt(0));
        long firstHashed = Integer.toUnsignedLong(header.getInt(4));
        long bucketsAt = offset + 16 + 8 * Integer.toUnsignedLong(header.getInt(8));  // after the 64-bit bloom filter
        ByteBuffer bucketTable = read(bucketsAt, 4 * buckets);
        long last = -1;
        for (int at = 0; at < bucketTable.limit(); at += 4) {
            last = Math.max(last, Integer.toUnsignedLong(bucketTable.getInt(at)));
        }
        if (last < firstHashed) {
            return firstHashed;
        }
        long chainsAt = bucketsAt + 4 * buckets;
        while ((read(chainsAt + 4 * (last - firstHashed), 4).getInt(0) & 1) == 0) {
            last++;
        }
        return last + 1;
    }

    /** Where in the file the loaded segment that holds {@code address} keeps it. */
    private long offsetOf(long address) {
        for (long[] segment : segments) {
            if (address - segment[1] >= 0 && address - segment[1] < segment[2]) {
                return segment[0] + address - segment[1];
            }
        }
        throw refused("its dynamic section points at 0x" + Long.toHexString(address) + ", outside its loaded segments");
    }

    /** The names of the symbols that the file defines (in a section) and exports (not local). */
    private static Set<String> defined(ByteBuffer symbols, ByteBuffer strings) {
        Set<String> names = new HashSet<>();
        for (int at = 0; at + SYMBOL_SIZE <= symbols.limit(); at += SYMBOL_SIZE) {
            long name = Integer.toUnsignedLong(symbols.getInt(at));
            boolean local = (symbols.get(at + 4) & 0xff) >> 4 == 0;
            if (symbols.getShort(at + 6) != 0 && !local && name < strings.limit()) {
                int end = (int) name;
                while (end < strings.limit() && strings.get(end) != 0) {
                    end++;
                }
                byte[] bytes = new byte[end - (int) name];
                strings.get((int) name, bytes);
                names.add(new String(bytes, StandardCharsets.ISO_8859_1));
            }
        }
        return names;
    }

    /** {@code length} bytes from {@code offset}; refuses the file if they reach past its end. */
    private ByteBuffer read(long offset, long length) throws IOException {
        long end = end(offset, length);
        if (end > size) {
            throw truncated(end);
        }
        if (length > Integer.MAX_VALUE) {
            throw refused("it has a table of " + length + " bytes, more than can be read");
        }
        ByteBuffer buffer = ByteBuffer.allocate((int) length).order(ByteOrder.LITTLE_ENDIAN);
        while (buffer.hasRemaining()) {
            if (channel.read(buffer, offset + buffer.position()) < 0) {
                throw truncated(end);  // it shrank while being read
            }
        }
        return buffer.flip();
    }

    /** Where a range of the file ends; a negative (unsigned, huge) or overflowing one ends past any file. */
    private static long end(long offset, long length) {
        if (offset < 0 || length < 0 || offset > Long.MAX_VALUE - length) {
            return Long.MAX_VALUE;
        }
        return offset + length;
    }

    private UnsatisfiedLinkError truncated(long needed) {
        return refused("it is truncated: it has " + size + " bytes, but should have at least " + needed);
    }

    private static UnsatisfiedLinkError refused(String reason) {
        return new UnsatisfiedLinkError(reason);
    }

    private static String machineName(int machine) {
        return MACHINES.getOrDefault(machine, "machine " + machine);
    }
}
