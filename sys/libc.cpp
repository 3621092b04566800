// libtarvelsys: the system calls that libtarvel.so does not make, for the
// native methods of orvant.unix.Libc: half-close that keeps the number,
// non-blocking mode, readiness waits (poll, epoll), the send buffer's size and
// the listen backlog. Each entry point makes one system call (a signal's EINTR
// is made again, the wait for what is left) and reports a failure as a pending
// UnixIOException with errno and the C library's text. Like libtarvel.so it
// keeps no state and needs nothing but libc at run time.

// javac -h declares the entry points as the Java class does: a definition
// that drifts from its declaration does not compile.
#include "orvant_unix_Libc.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The most events one epoll_wait reports: its buffer lives on the caller's stack.
constexpr int kMostEvents = 512;

// Leaves a pending UnixIOException(error, strerror text). An exception
// already pending is the earlier, truer cause and stays; each JNI step that
// fails leaves the VM's own exception pending.
void throw_unix_io(JNIEnv* env, int error) {
    if (env->ExceptionCheck() == JNI_TRUE) {
        return;
    }
    char buffer[128];
    // The GNU strerror_r: thread-safe, and the text may be a constant of its own rather than the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    jstring message = env->NewStringUTF(text);
    if (message == nullptr) {
        return;
    }
    jclass type = env->FindClass("orvant/unix/UnixIOException");
    if (type != nullptr) {
        jmethodID constructor = env->GetMethodID(type, "<init>", "(ILjava/lang/String;)V");
        if (constructor != nullptr) {
            auto* exception = static_cast<jthrowable>(env->NewObject(type, constructor, static_cast<jint>(error), message));
            if (exception != nullptr) {
                env->Throw(exception);
                env->DeleteLocalRef(exception);
            }
        }
        env->DeleteLocalRef(type);
    }
    env->DeleteLocalRef(message);
}

// Makes `call` again while a signal interrupts it; reports any other failure. Returns its result.
template <typename Call>
int retried(JNIEnv* env, Call call) {
    int result = 0;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        throw_unix_io(env, errno);
    }
    return result;
}

std::int64_t monotonic_millis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits as poll or epoll_wait does for up to timeout_ms (negative: without
// end). A signal does not lengthen the wait: it is made again for what is left.
template <typename Wait>
int waited(JNIEnv* env, jint timeout_ms, Wait wait) {
    const std::int64_t deadline = timeout_ms > 0 ? monotonic_millis() + timeout_ms : 0;
    int timeout = timeout_ms;
    while (true) {
        const int result = wait(timeout);
        if (result != -1) {
            return result;
        }
        if (errno != EINTR) {
            throw_unix_io(env, errno);
            return -1;
        }
        if (timeout_ms > 0) {
            const std::int64_t left = deadline - monotonic_millis();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

}  // namespace

extern "C" {

// Libc: static native int shutdown(int fd, int how)
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_shutdown(JNIEnv* env, jclass, jint fd, jint how) {
    return retried(env, [&] { return ::shutdown(fd, how); });
}

// Libc: static native boolean setNonBlocking(int fd)
JNIEXPORT jboolean JNICALL Java_orvant_unix_Libc_setNonBlocking(JNIEnv* env, jclass, jint fd) {
    const int flags = retried(env, [&] { return ::fcntl(fd, F_GETFL); });
    if (flags == -1) {
        return JNI_FALSE;
    }
    if ((flags & O_NONBLOCK) != 0) {
        return JNI_FALSE;
    }
    const int set = retried(env, [&] { return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK); });
    return set == -1 ? JNI_FALSE : JNI_TRUE;
}

// Libc: static native int poll(int fd, int events, int timeoutMillis)
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_poll(JNIEnv* env, jclass, jint fd, jint events, jint timeout_ms) {
    pollfd watched{fd, static_cast<short>(events), 0};
    const int ready = waited(env, timeout_ms, [&](int timeout) { return ::poll(&watched, 1, timeout); });
    if (ready <= 0) {
        return ready == 0 ? 0 : -1;
    }
    return static_cast<jint>(static_cast<unsigned short>(watched.revents));
}

// Libc: static native int sendBufferSize(int fd)
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_sendBufferSize(JNIEnv* env, jclass, jint fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (retried(env, [&] { return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length); }) == -1) {
        return -1;
    }
    return size;
}

// Libc: static native void listen(int fd, int backlog)
JNIEXPORT void JNICALL Java_orvant_unix_Libc_listen(JNIEnv* env, jclass, jint fd, jint backlog) {
    retried(env, [&] { return ::listen(fd, backlog); });
}

// Libc: static native int epollCreate()
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_epollCreate(JNIEnv* env, jclass) {
    return retried(env, [] { return ::epoll_create1(EPOLL_CLOEXEC); });
}

// Libc: static native void close(int fd)
JNIEXPORT void JNICALL Java_orvant_unix_Libc_close(JNIEnv* env, jclass, jint fd) {
    // Never made again after EINTR: Linux has freed the number by then, and it may already be another file's.
    if (::close(fd) == -1 && errno != EINTR) {
        throw_unix_io(env, errno);
    }
}

// Libc: static native void epollCtl(int epfd, int op, int fd, int events)
JNIEXPORT void JNICALL Java_orvant_unix_Libc_epollCtl(JNIEnv* env, jclass, jint epfd, jint op, jint fd, jint events) {
    epoll_event event{};
    event.events = static_cast<std::uint32_t>(events);
    event.data.fd = fd;
    retried(env, [&] { return ::epoll_ctl(epfd, op, fd, &event); });
}

// Libc: static native int epollWait(int epfd, int[] ready, int timeoutMillis)
// Writes each event as a pair (descriptor, events) into `ready`, which holds
// room for half its length in events (at most kMostEvents); returns their number.
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_epollWait(JNIEnv* env, jclass, jint epfd, jintArray ready,
                                                        jint timeout_ms) {
    const jsize room = env->GetArrayLength(ready) / 2;
    const int capacity = room < kMostEvents ? static_cast<int>(room) : kMostEvents;
    if (capacity <= 0) {
        throw_unix_io(env, EINVAL);
        return -1;
    }
    epoll_event events[kMostEvents];
    const int count = waited(env, timeout_ms, [&](int timeout) { return ::epoll_wait(epfd, events, capacity, timeout); });
    if (count <= 0) {
        return count;
    }
    jint pairs[2 * kMostEvents];
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); i++) {
        pairs[2 * i] = events[i].data.fd;
        pairs[2 * i + 1] = static_cast<jint>(events[i].events);
    }
    env->SetIntArrayRegion(ready, 0, 2 * count, pairs);
    return count;
}

}  // extern "C"
