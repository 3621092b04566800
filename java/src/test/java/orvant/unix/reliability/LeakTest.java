package orvant.unix.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Tens of thousands of cycles of every operation, in success and failure
 * paths, in a child VM whose heap calls from the library a preload counts:
 * every allocation of the library is freed, the descriptors are as many as
 * before, and the VM's internal native memory (where the copies of arrays
 * handed to the library come from) does not grow with the cycles.
 */
class LeakTest {
    private static final int CYCLES = Integer.getInteger("tarvel.leak.cycles", Boolean.getBoolean("tarvel.soak") ? 200_000 : 20_000);
    /** Far below what one leaked array copy per cycle of one operation would add; the VM's own noise is some tens of KiB. */
    private static final long VM_INTERNAL_GROWTH_LIMIT_KB = 1024;

    @TempDir
    Path directory;

    @Test
    void cyclesOfEveryOperationLeaveNoDescriptorAndNoNativeMemoryBehind() throws Exception {
        Child child = Child.run(null, List.of("-XX:NativeMemoryTracking=summary"),
                Map.of("LD_PRELOAD", Child.preload().toString()), "cycles", String.valueOf(CYCLES), directory.toString());
        assertEquals(0, child.exitCode, child::toString);
        String heap = "tarvel-preload heap:";
        assertEquals(1, Child.figure(child.err, heap, "library-found"), "the preload never saw the library load");
        long allocations = Child.figure(child.err, heap, "allocations");
        assertTrue(allocations >= 5L * CYCLES, () -> "the library's allocations were not counted: " + child);
        assertEquals(allocations, Child.figure(child.err, heap, "frees"), "allocations of the library not freed");
        assertEquals(0, Child.figure(child.err, heap, "live-bytes"), "bytes of the library's heap still in use");
        String cycles = "cycles:";
        assertEquals(Child.figure(child.out, cycles, "descriptors-before"), Child.figure(child.out, cycles, "descriptors-after"));
        assertEquals(Child.figure(child.out, cycles, "sockets-before"), Child.figure(child.out, cycles, "sockets-after"));
        long growth = Child.figure(child.out, cycles, "vm-internal-malloc-kb-after") - Child.figure(child.out, cycles, "vm-internal-malloc-kb-before");
        assertTrue(growth < VM_INTERNAL_GROWTH_LIMIT_KB, () -> "the VM's internal malloc grew by " + growth + " KiB: " + child);
        Figures.print("leaks", "operations=" + Child.figure(child.out, cycles, "operations")
                + " cycles=" + Child.figure(child.out, cycles, "cycles")
                + " library-allocations=" + allocations + " library-frees=" + Child.figure(child.err, heap, "frees")
                + " library-peak-live-bytes=" + Child.figure(child.err, heap, "peak-live-bytes")
                + " descriptors=" + Child.figure(child.out, cycles, "descriptors-before") + "->" + Child.figure(child.out, cycles, "descriptors-after")
                + " vm-internal-malloc-growth-kb=" + growth);
    }
}
