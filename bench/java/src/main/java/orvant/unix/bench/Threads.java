package orvant.unix.bench;

import java.lang.reflect.Method;
import java.util.concurrent.ThreadFactory;

/**
 * Virtual or platform threads, by the name a benchmark's parameter gives. The
 * module compiles for JDK 17, so virtual threads come through reflection; a
 * JDK without them refuses the "virtual" parameter.
 */
final class Threads {
    private static final ThreadFactory VIRTUAL = virtualFactory();

    private Threads() {
    }

    /** A started daemon thread of the kind, "virtual" or "platform". */
    static Thread start(String kind, String name, Runnable task) {
        Thread thread;
        switch (kind) {
            case "virtual" -> {
                if (VIRTUAL == null) {
                    throw new IllegalStateException("virtual threads need JDK 21 or later; this is " + Runtime.version());
                }
                thread = VIRTUAL.newThread(task);  // always a daemon
            }
            case "platform" -> {
                thread = new Thread(task);
                thread.setDaemon(true);
            }
            default -> throw new IllegalArgumentException("no thread kind " + kind);
        }
        thread.setName(name);
        thread.start();
        return thread;
    }

    private static ThreadFactory virtualFactory() {
        try {
            Object builder = Thread.class.getMethod("ofVirtual").invoke(null);
            Method factory = Class.forName("java.lang.Thread$Builder").getMethod("factory");
            return (ThreadFactory) factory.invoke(builder);
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }
}
