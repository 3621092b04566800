// Native methods of orvant.unix.USInputStream: a receive that may first wait,
// a bounded time, for the socket to become readable.

// javac -h declares the entry points as the Java class does: a definition
// that drifts from its declaration does not compile.
#include "orvant_unix_USInputStream.h"
#include "tarvel.h"

#include <poll.h>
#include <sys/select.h>

namespace {

// Waits up to timeout_us microseconds for fd to become readable; the result
// is never looked at, the receive follows in any case. select's read set
// names descriptors below FD_SETSIZE only, so others wait with ppoll, which
// names any; a negative number can become readable in neither.
void wait_readable(jint fd, jint timeout_us) {
    if (fd < 0) {
        return;
    }
    if (fd < FD_SETSIZE) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        // The whole timeout stands in tv_usec; Linux counts it in full.
        timeval wait{0, timeout_us};
        ::select(fd + 1, &readable, nullptr, nullptr, &wait);
        return;
    }
    pollfd watched{fd, POLLIN, 0};
    const timespec wait{timeout_us / 1000000, static_cast<long>(timeout_us % 1000000) * 1000};
    ::ppoll(&watched, 1, &wait, nullptr);
}

}  // namespace

extern "C" {

// USInputStream: private static native int native_recv(int fd, byte[] buffer, int offset, int length, int flags,
//                                                      int timeoutMicros)
JNIEXPORT jint JNICALL Java_orvant_unix_USInputStream_native_1recv(JNIEnv* env, jclass, jint fd, jbyteArray buffer,
                                                                   jint offset, jint length, jint flags,
                                                                   jint timeout_us) {
    // Obtained before the wait and held through it.
    tarvel::ByteElements elements(env, buffer);
    if (!elements.ok()) {
        return -1;
    }
    jbyte* target = elements.get() + static_cast<std::ptrdiff_t>(offset);
    const auto count = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(length));
    if (timeout_us > 0) {
        wait_readable(fd, timeout_us);
        const ssize_t received = ::recv(fd, target, count, flags);
        if (received == -1) {
            handleerrno(env);
        }
        elements.release();
        return static_cast<jint>(received);
    }
    const ssize_t received = ::recv(fd, target, count, flags);
    elements.release();  // keeps errno for the report below
    if (received == -1) {
        handleerrno(env);
    }
    return static_cast<jint>(received);
}

}  // extern "C"
