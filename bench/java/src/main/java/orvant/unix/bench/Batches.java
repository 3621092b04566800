package orvant.unix.bench;

import java.io.Closeable;
import java.io.IOException;
import java.util.concurrent.Phaser;
import java.util.concurrent.atomic.AtomicReference;

import orvant.unix.VirtualThreadFixtures;

/**
 * Threads of one kind that each run a batch of operations whenever the
 * benchmark asks: the benchmark's own thread is a platform thread, so what
 * runs on a virtual thread must be handed over, and a batch makes the
 * handing over a small part of what is measured. Both kinds go through the
 * same hand-over, so their figures compare.
 */
final class Batches implements Closeable {
    /** One worker's batch. */
    interface Batch {
        void run(int worker) throws IOException;
    }

    private final Phaser phaser;
    private final AtomicReference<Throwable> failure = new AtomicReference<>();
    private volatile boolean closed;

    Batches(String kind, int workers, Batch batch) {
        phaser = new Phaser(workers + 1);
        for (int w = 0; w < workers; w++) {
            int worker = w;
            VirtualThreadFixtures.startOfKind(kind, "batch-" + w, () -> {
                while (true) {
                    phaser.arriveAndAwaitAdvance();  // start
                    if (closed) {
                        return;
                    }
                    try {
                        batch.run(worker);
                    } catch (Throwable e) {
                        failure.compareAndSet(null, e);
                    }
                    phaser.arriveAndAwaitAdvance();  // done
                }
            });
        }
    }

    /** Runs one batch on every worker and waits for all of them. */
    void run() throws IOException {
        phaser.arriveAndAwaitAdvance();
        phaser.arriveAndAwaitAdvance();
        Throwable e = failure.get();
        if (e != null) {
            throw new IOException("a batch failed", e);
        }
    }

    @Override
    public void close() {
        closed = true;
        phaser.arriveAndAwaitAdvance();
    }
}
