package orvant.unix.bench;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Ping-pong of two libraries in one JVM, switching between them every 20 ms,
 * for a difference smaller than what separate JMH runs can resolve on a busy
 * machine: the drift of the machine's speed hits both halves of each pair
 * alike. Prints the median of the pairs' ratios (first library over second)
 * and the ratio of the totals.
 *
 * <pre>
 * java -cp CLASSPATH orvant.unix.bench.AlternatingPingPong tarvel-socket tarvel [PAIRS]
 * </pre>
 */
public final class AlternatingPingPong {
    private static final long BLOCK_NANOS = 20_000_000;

    private AlternatingPingPong() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: AlternatingPingPong LIBRARY OTHER-LIBRARY [PAIRS]");
            System.exit(2);
        }
        int pairs = args.length > 2 ? Integer.parseInt(args[2]) : 1000;
        try (Fixture first = echoing(args[0]); Fixture second = echoing(args[1])) {
            for (int i = 0; i < 500; i++) {  // warm-up: both paths compiled before anything counts
                roundTrips(first, BLOCK_NANOS / 10);
                roundTrips(second, BLOCK_NANOS / 10);
            }
            List<Double> ratios = new ArrayList<>();
            long firstTotal = 0;
            long secondTotal = 0;
            for (int pair = 0; pair < pairs; pair++) {
                long a;
                long b;
                if (pair % 2 == 0) {
                    a = roundTrips(first, BLOCK_NANOS);
                    b = roundTrips(second, BLOCK_NANOS);
                } else {
                    b = roundTrips(second, BLOCK_NANOS);
                    a = roundTrips(first, BLOCK_NANOS);
                }
                firstTotal += a;
                secondTotal += b;
                ratios.add((double) a / b);
            }
            Collections.sort(ratios);
            System.out.printf("%s / %s: median ratio %.3f (quartiles %.3f to %.3f), ratio of totals %.3f, %d pairs of %d ms%n",
                    args[0], args[1], ratios.get(pairs / 2), ratios.get(pairs / 4), ratios.get(3 * pairs / 4),
                    (double) firstTotal / secondTotal, pairs, BLOCK_NANOS / 1_000_000);
        }
    }

    private static Fixture echoing(String library) throws Exception {
        Fixture fixture = Fixture.open(library);
        fixture.startPeer(peer -> {
            byte[] echo = new byte[1];
            while (peer.read(echo, 0, 1) == 1) {
                peer.write(echo, 0, 1);
            }
        });
        return fixture;
    }

    /** Round trips of one byte for about {@code nanos}; checked in steps of 16. */
    private static long roundTrips(Fixture fixture, long nanos) throws Exception {
        byte[] one = new byte[1];
        long end = System.nanoTime() + nanos;
        long count = 0;
        while (System.nanoTime() < end) {
            for (int i = 0; i < 16; i++) {
                one[0]++;
                fixture.client.write(one, 0, 1);
                if (fixture.client.read(one, 0, 1) != 1) {
                    throw new IllegalStateException("the echo ended");
                }
            }
            count += 16;
        }
        return count;
    }
}
