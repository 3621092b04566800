package orvant.unix.reliability;

import static orvant.unix.TestSupport.ECONNRESET;
import static orvant.unix.TestSupport.EPIPE;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import orvant.unix.UnixIOException;
import orvant.unix.UnixServerSocket;
import orvant.unix.UnixSocket;
import orvant.unix.UnixSocketAddress;

/** Signals, running out of descriptors, and a peer that vanishes mid-transfer. */
class FaultsTest {
    /**
     * Every blocking call of the library fails with EINTR every other time
     * (the preload makes them, as a signal handler without SA_RESTART would):
     * the Java side repeats them and the bytes and credentials arrive whole.
     */
    @Test
    void interruptedCallsAreRepeated() throws Exception {
        Child child = Child.run(null, List.of(),
                Map.of("LD_PRELOAD", Child.preload().toString(), "TARVEL_PRELOAD_EINTR", "1"), "transfers", "200");
        assertEquals(0, child.exitCode, child::toString);
        assertTrue(child.out.contains("transfers ok"), child::toString);
        StringBuilder figures = new StringBuilder();
        for (String call : List.of("accept", "connect", "recv", "send", "recvmsg", "sendmsg", "select")) {
            long failed = Child.figure(child.err, "tarvel-preload eintr: " + call + " ", "failed");
            assertTrue(failed > 0, () -> "no " + call + " was interrupted: " + child);
            figures.append(' ').append(call).append("-eintr=").append(failed);
        }
        Figures.print("eintr", "connections=" + Child.figure(child.out, "transfers ok", "connections")
                + " bytes=" + Child.figure(child.out, "transfers ok", "bytes") + figures);
    }

    /**
     * A process with 64 descriptors: EMFILE, clearly reported, and everything
     * works again once some are closed, the waits of virtual threads too.
     */
    @Test
    void runningOutOfDescriptorsIsReportedAndRecoveredFrom() throws Exception {
        Child child = Child.run("ulimit -n 64", List.of("-Xshare:auto"), Map.of(), "out-of-descriptors");
        assertEquals(0, child.exitCode, child::toString);
        // A connect's and a bind's failure name the address; an accept's has none to name.
        assertTrue(Pattern.compile("errno=24 message=(connect_to_@\\S+:_)?Too_many_open_files").matcher(child.out).find(),
                child::toString);
        assertTrue(Pattern.compile("bind=24:bind_to_@\\S+:_Too_many_open_files").matcher(child.out).find(), child::toString);
        // A virtual thread's first wait starts the pollers: refused with EMFILE, leaving the two free descriptors
        // free, then started once more are.
        assertTrue(Pattern.compile("virtual-thread wait: out-of-descriptors=(errno:24 recovered=read:42|none recovered=none)"
                + " descriptors-free-after-failed-start=2").matcher(child.out).find(), child::toString);
        assertTrue(child.out.contains("recovered ok"), child::toString);
        Figures.print("emfile", child.out.lines().filter(l -> l.startsWith("out of descriptors")).findFirst().orElseThrow());
    }

    /**
     * A writer in another process is killed mid-transfer: the reader gets the
     * bytes that were sent, then end of stream; a write back gets EPIPE, and
     * this VM goes on past the SIGPIPE.
     */
    @Test
    void aPeerProcessVanishingMidTransferGivesEndOfStreamThenEpipe() throws Exception {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-vanish-" + ProcessHandle.current().pid());
        try (UnixServerSocket server = UnixServerSocket.bind(address)) {
            ProcessBuilder builder = new ProcessBuilder(
                    java.nio.file.Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                    "--enable-native-access=ALL-UNNAMED", "-cp",
                    Child.classPath(), ChildPrograms.class.getName(), "write-until-killed", address.toString());
            builder.redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD);
            Process writer = builder.start();
            writer.onExit().thenRun(() -> {
                try {
                    server.close();  // a writer that dies before it connects must not leave accept waiting
                } catch (IOException ignored) {
                    // the accept below reports it
                }
            });
            try (UnixSocket peer = server.accept()) {
                byte[] buffer = new byte[64 * 1024];
                long received = 0;
                int expected = 0;
                while (received < 10L << 20) {
                    int n = peer.getInputStream().read(buffer);
                    assertTrue(n > 0, "end of stream before the writer was killed");
                    for (int i = 0; i < n; i++, expected = (expected + 1) & 0xFFFF) {
                        assertEquals((byte) expected, buffer[i], "byte " + (received + i));
                    }
                    received += n;
                }
                writer.destroyForcibly().waitFor();
                int n;
                while ((n = peer.getInputStream().read(buffer)) != -1) {
                    for (int i = 0; i < n; i++, expected = (expected + 1) & 0xFFFF) {
                        assertEquals((byte) expected, buffer[i], "byte " + (received + i) + " after the kill");
                    }
                    received += n;
                }
                UnixIOException e = org.junit.jupiter.api.Assertions.assertThrows(UnixIOException.class,
                        () -> peer.getOutputStream().write(new byte[100]));
                assertEquals(EPIPE, e.errno());
                assertEquals("Broken pipe", e.getMessage());
                Figures.print("vanished-peer", "bytes-before-end-of-stream=" + received + " write-after=EPIPE");
            } finally {
                writer.destroyForcibly();
            }
        }
    }

    /** The same in a VM started with -Xrs, which leaves more signals alone: SIGPIPE still does not end it. */
    @Test
    void aWriteToAVanishedPeerLeavesTheVmRunningEvenWithReducedSignalUse() throws Exception {
        for (List<String> options : List.of(List.<String>of(), List.of("-Xrs"))) {
            Child child = Child.run(null, options, Map.of(), "write-to-vanished-peer");
            assertEquals(0, child.exitCode, child::toString);
            assertTrue(child.out.contains("survived SIGPIPE"), child::toString);
            assertTrue(child.out.contains("errno=" + EPIPE) || child.out.contains("errno=" + ECONNRESET), child::toString);
        }
    }

    /** In this VM: the reader closes with bytes unread, and the writer, blocked or not, fails with EPIPE. */
    @Test
    void aWriterWhosePeerClosesMidTransferGetsEpipe() throws Exception {
        UnixSocketAddress address = UnixSocketAddress.abstractName("tarvel-reader-gone-" + ProcessHandle.current().pid());
        try (UnixServerSocket server = UnixServerSocket.bind(address); UnixSocket writer = UnixSocket.connect(address)) {
            UnixSocket reader = server.accept();
            Thread closer = new Thread(() -> {
                try {
                    reader.getInputStream().read(new byte[1000]);
                    Thread.sleep(100);  // the writer is blocked on a full buffer by now
                    reader.close();
                } catch (IOException | InterruptedException e) {
                    throw new AssertionError(e);
                }
            });
            closer.start();
            UnixIOException e = org.junit.jupiter.api.Assertions.assertThrows(UnixIOException.class, () -> {
                byte[] chunk = new byte[1 << 20];
                for (int i = 0; i < 1000; i++) {
                    writer.getOutputStream().write(chunk);
                }
            });
            closer.join();
            assertTrue(e.errno() == EPIPE || e.errno() == ECONNRESET, () -> "errno " + e.errno() + ": " + e.getMessage());
        }
    }

}
