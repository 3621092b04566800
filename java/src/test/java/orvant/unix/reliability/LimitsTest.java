package orvant.unix.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;

import orvant.unix.VirtualThreadFixtures;
import org.junit.jupiter.api.Test;

/** What the library keeps and starts stays within what a process may have: threads, heap. */
class LimitsTest {
    private static final int THREAD_LIMIT = 300;

    /**
     * 1,000 idle readers on virtual threads under a limit of 300 threads (a
     * pids cgroup, as systemd gives services): a poller waits for them, with
     * no thread per reader, so all 1,000 are served.
     */
    @Test
    void idleVirtualReadersUnderAThreadLimitAreAllServed() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        try (PidsCgroup cgroup = PidsCgroup.make(THREAD_LIMIT)) {
            Child child = Child.run(cgroup.enterCommand(), List.of(), Map.of(), "idle-virtual-readers", "1000");
            assertEquals(0, child.exitCode, child::toString);
            assertEquals(0, Child.figure(child.out, "idle-readers ", "other"), child::toString);
            long served = Child.figure(child.out, "idle-readers ", "served");
            long refused = Child.figure(child.out, "idle-readers ", "refused");
            assertEquals(1000, served + refused, child::toString);
            assertEquals(1000, served, child::toString);
        }
    }

    /**
     * A process that may start no more threads when a virtual thread first
     * waits, which is when the pollers start: the wait is refused with an
     * IOException that says why, the start leaves no descriptor open, and
     * once threads have ended a wait is served.
     */
    @Test
    void aPollerStartRefusedByTheThreadLimitIsReportedAndRecoveredFrom() throws Exception {
        VirtualThreadFixtures.assumeVirtualThreads();
        try (PidsCgroup cgroup = PidsCgroup.make(THREAD_LIMIT)) {
            Child child = Child.run(cgroup.enterCommand(), List.of(), Map.of(), "out-of-threads");
            assertEquals(0, child.exitCode, child::toString);
            assertTrue(child.out.contains("virtual-thread wait: out-of-threads=threads-refused recovered=read:42"
                    + " descriptors-left-open=0"), child::toString);
        }
    }

    /** 150 connections that each moved 64 KiB both ways, kept open, in a 32 MiB heap. */
    @Test
    void connectionsKeepLittleHeapBetweenCalls() throws Exception {
        Child child = Child.run(null, List.of("-Xmx32m"), Map.of(), "connections-in-a-small-heap", "150", "65536");
        assertEquals(0, child.exitCode, child::toString);
        assertEquals(300, Child.figure(child.out, "small-heap ", "open"), child::toString);
    }

    /** A pids cgroup (v1 or v2) of this test's own, with a limit; removed at close. */
    private record PidsCgroup(Path directory) implements AutoCloseable {
        static PidsCgroup make(int limit) throws IOException {
            Path v1 = Paths.get("/sys/fs/cgroup/pids");
            Path v2 = Paths.get("/sys/fs/cgroup");
            Path parent;
            if (Files.isWritable(v1.resolve("cgroup.procs"))) {
                parent = v1;
            } else if (Files.isRegularFile(v2.resolve("cgroup.controllers"))
                    && Files.readString(v2.resolve("cgroup.subtree_control")).contains("pids")
                    && Files.isWritable(v2.resolve("cgroup.procs"))) {
                parent = v2;
            } else {
                assumeTrue(false, "no writable pids cgroup here (it needs root and a pids controller)");
                return null;
            }
            Path directory = parent.resolve("tarvel-test-" + ProcessHandle.current().pid() + "-" + System.nanoTime());
            Files.createDirectory(directory);
            Files.writeString(directory.resolve("pids.max"), Integer.toString(limit));
            return new PidsCgroup(directory);
        }

        /** A shell command that moves the shell, and so the JVM it becomes, into the cgroup. */
        String enterCommand() {
            return "echo $$ > " + directory.resolve("cgroup.procs");
        }

        @Override
        public void close() throws IOException {
            Files.delete(directory);  // empty once the child has ended
        }
    }
}
