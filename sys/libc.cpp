// libtarvelsys: the system calls that libtarvel.so does not make, for the
// native methods of orvant.unix.Libc: half-close that keeps the number,
// non-blocking mode, readiness waits (poll, epoll), socket options, the listen
// backlog, and the timers that cut a blocking connect short with a signal.
// Each entry point makes one system call (a signal's EINTR is made again, the
// wait for what is left) and reports a failure as a pending UnixIOException
// with errno and the C library's text. Like libtarvel.so it keeps no state and
// needs nothing but libc at run time.

// javac -h declares the entry points as the Java class does: a definition
// that drifts from its declaration does not compile.
#include "orvant_unix_Libc.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The most events one epoll_wait reports: its buffer lives on the caller's stack.
constexpr int kMostEvents = 512;

// The signal that cuts a blocking call short: the one the JDK's own
// sun.nio.ch.NativeThread sends for that, with a handler that does nothing
// and no SA_RESTART, so the call returns EINTR. SIGRTMAX is a call in glibc.
int wake_signal() {
    return SIGRTMAX - 2;
}

// Does nothing: the signal's whole purpose is the EINTR of the call it interrupts.
void on_wake(int) {}

constexpr std::int64_t kNanosPerSecond = 1000000000;

timespec to_timespec(jlong nanos) {
    return timespec{static_cast<time_t>(nanos / kNanosPerSecond), static_cast<long>(nanos % kNanosPerSecond)};
}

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

// By system call, only after a signal: glibc's clock_gettime came into libc.so.6 only with 2.17.
std::int64_t monotonic_millis() {
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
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

// Libc: static native int socketOption(int fd, int option)
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_socketOption(JNIEnv* env, jclass, jint fd, jint option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (retried(env, [&] { return ::getsockopt(fd, SOL_SOCKET, option, &value, &length); }) == -1) {
        return -1;
    }
    return value;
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

// Libc: static native byte[] socketName(int fd)
// The socket's own address (getsockname): the bytes of sun_path as long as
// the kernel reports them, a leading zero for an abstract name; empty for an
// unnamed socket.
JNIEXPORT jbyteArray JNICALL Java_orvant_unix_Libc_socketName(JNIEnv* env, jclass, jint fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (retried(env, [&] { return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length); }) == -1) {
        return nullptr;
    }
    const std::size_t header = offsetof(sockaddr_un, sun_path);
    std::size_t bytes = length > header ? length - header : 0;
    if (bytes > sizeof address.sun_path) {
        bytes = sizeof address.sun_path;
    }
    // A path's length may count its terminating zero; an abstract name's counts none.
    if (bytes > 0 && address.sun_path[0] != '\0' && address.sun_path[bytes - 1] == '\0') {
        bytes = ::strnlen(address.sun_path, bytes);
    }
    jbyteArray name = env->NewByteArray(static_cast<jsize>(bytes));
    if (name != nullptr && bytes > 0) {
        env->SetByteArrayRegion(name, 0, static_cast<jsize>(bytes), reinterpret_cast<const jbyte*>(address.sun_path));
    }
    return name;
}

// Libc: static native void setCloseOnExec(int fd)
JNIEXPORT void JNICALL Java_orvant_unix_Libc_setCloseOnExec(JNIEnv* env, jclass, jint fd) {
    const int flags = retried(env, [&] { return ::fcntl(fd, F_GETFD); });
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
        retried(env, [&] { return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC); });
    }
}

// Libc: static native boolean wakeSignalReady()
// Where the wake signal has no handler, installs one that does nothing; then
// tells whether the signal cuts a blocking call short (a handler without
// SA_RESTART; one that another part of the process installed is left as it is).
JNIEXPORT jboolean JNICALL Java_orvant_unix_Libc_wakeSignalReady(JNIEnv* env, jclass) {
    struct sigaction current {};
    if (::sigaction(wake_signal(), nullptr, &current) == -1) {
        throw_unix_io(env, errno);
        return JNI_FALSE;
    }
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
    if (!handled) {
        struct sigaction quiet {};
        quiet.sa_handler = on_wake;
        ::sigemptyset(&quiet.sa_mask);
        if (::sigaction(wake_signal(), &quiet, nullptr) == -1) {
            throw_unix_io(env, errno);
            return JNI_FALSE;
        }
        return JNI_TRUE;
    }
    const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    return !ignored && (current.sa_flags & SA_RESTART) == 0 ? JNI_TRUE : JNI_FALSE;
}

// Libc: static native int timerCreate()
// A timer of the monotonic clock, not yet armed, whose expiry sends the wake
// signal to the calling thread alone. By system call: glibc's timer_create
// came into libc.so.6 only with 2.34.
JNIEXPORT jint JNICALL Java_orvant_unix_Libc_timerCreate(JNIEnv* env, jclass) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake_signal();
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    int timer = -1;
    if (retried(env, [&] { return static_cast<int>(::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer)); }) == -1) {
        return -1;
    }
    return timer;
}

// Libc: static native void timerSet(int timer, long firstNanos, long intervalNanos)
// Arms the timer to expire in firstNanos, then every intervalNanos (0: once);
// firstNanos 0 disarms it.
JNIEXPORT void JNICALL Java_orvant_unix_Libc_timerSet(JNIEnv* env, jclass, jint timer, jlong first_nanos,
                                                       jlong interval_nanos) {
    itimerspec when{to_timespec(interval_nanos), to_timespec(first_nanos)};
    retried(env, [&] { return static_cast<int>(::syscall(SYS_timer_settime, timer, 0, &when, nullptr)); });
}

// Libc: static native void timerDelete(int timer)
JNIEXPORT void JNICALL Java_orvant_unix_Libc_timerDelete(JNIEnv* env, jclass, jint timer) {
    retried(env, [&] { return static_cast<int>(::syscall(SYS_timer_delete, timer)); });
}

}  // extern "C"
