// The one internal header of libtarvel: the two error functions, the Unix
// socket address builder, the shared shutdown-and-close, and the small
// move-only guards that own JNI resources for one call.
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

extern "C" {

// Reads errno; unless it is 0 or EAGAIN, leaves a pending UnixIOException
// carrying errno and its strerror text.
JNIEXPORT void handleerrno(JNIEnv* env);

// Leaves a pending UnixIOException(error, message). `throw` is a C++ keyword,
// so the function gets an ordinary name and its exported name by asm label.
JNIEXPORT void throw_exception(JNIEnv* env, int error, const char* message) __asm__("throw");

}  // extern "C"

namespace tarvel {

// Leaves a pending exception of a JDK class (java/lang/NullPointerException and
// the like) for input the library refuses before any system call.
void throw_java(JNIEnv* env, const char* class_name, const char* message);

// Owns heap memory from malloc for one call; frees it when it goes.
template <typename T>
class HeapArray {
public:
    // T may be a JNI reference, which is a pointer by design.
    explicit HeapArray(std::size_t count)
        : data_(static_cast<T*>(std::malloc(count == 0 ? 1 : count * sizeof(T)))) {}  // NOLINT(bugprone-sizeof-expression)
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    HeapArray(HeapArray&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
    HeapArray& operator=(HeapArray&&) = delete;
    ~HeapArray() { reset(); }

    [[nodiscard]] T* get() const { return data_; }
    [[nodiscard]] bool ok() const { return data_ != nullptr; }
    T& operator[](std::size_t i) const { return data_[i]; }
    // Keeps errno: a free may stand between a failed call and its report.
    void reset() {
        const int saved = errno;
        std::free(data_);
        data_ = nullptr;
        errno = saved;
    }

private:
    T* data_;
};

// The elements of a managed byte array, obtained with a null isCopy pointer
// and given back in mode 0. A null array or a failed GetByteArrayElements
// leaves an exception pending and the guard empty: the caller just returns.
class ByteElements {
public:
    ByteElements(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
        if (array == nullptr) {
            throw_java(env, "java/lang/NullPointerException", "buffer is null");
            return;
        }
        elements_ = env->GetByteArrayElements(array, nullptr);
    }
    ByteElements(const ByteElements&) = delete;
    ByteElements& operator=(const ByteElements&) = delete;
    ByteElements(ByteElements&&) = delete;
    ByteElements& operator=(ByteElements&&) = delete;
    ~ByteElements() { release(); }

    [[nodiscard]] bool ok() const { return elements_ != nullptr; }
    [[nodiscard]] jbyte* get() const { return elements_; }

    // Mode 0 writes any change back. Keeps errno: this release may stand
    // between a failed system call and the report of its errno.
    void release() {
        if (elements_ != nullptr) {
            const int saved = errno;
            env_->ReleaseByteArrayElements(array_, elements_, 0);
            elements_ = nullptr;
            errno = saved;
        }
    }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* elements_ = nullptr;
};

// A Unix socket address in a heap buffer of exactly `length()` bytes: the
// family, then the string's modified UTF-8 bytes, either as a path with its
// terminating zero or, for the abstract namespace, after a leading zero.
class UnixAddress {
public:
    // Empty, with an exception pending, when the string is null, its bytes
    // cannot be had, or the buffer cannot be allocated.
    static UnixAddress build(JNIEnv* env, jstring address, jboolean abstract_name);

    UnixAddress(const UnixAddress&) = delete;
    UnixAddress& operator=(const UnixAddress&) = delete;
    UnixAddress(UnixAddress&&) = delete;
    UnixAddress& operator=(UnixAddress&&) = delete;
    ~UnixAddress() { release(); }

    [[nodiscard]] bool ok() const { return buffer_ != nullptr; }
    [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(buffer_); }
    [[nodiscard]] socklen_t length() const { return length_; }

    // Keeps errno: the free comes before the bind's or connect's result is looked at.
    void release() {
        const int saved = errno;
        std::free(buffer_);
        buffer_ = nullptr;
        errno = saved;
    }

private:
    UnixAddress(unsigned char* buffer, socklen_t length) : buffer_(buffer), length_(length) {}

    unsigned char* buffer_;
    socklen_t length_;
};

// Creates a socket and hands it with the built address to `call` (bind or
// connect). On any failure the socket is closed after the error has been
// reported, so the errno reported is the failed call's own; returns -1.
template <typename Call>
jint socket_at(JNIEnv* env, jstring address, jboolean abstract_name, Call call) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) {
        handleerrno(env);
        return -1;
    }
    UnixAddress unix_address = UnixAddress::build(env, address, abstract_name);
    if (!unix_address.ok()) {
        ::close(fd);
        return -1;
    }
    const int result = call(fd, unix_address.get(), unix_address.length());
    unix_address.release();
    if (result == -1) {
        handleerrno(env);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Both close entry points: 0 is no socket; shutdown first wakes threads
// blocked in accept or recv on it; a failed shutdown leaves it open.
inline void shutdown_and_close(JNIEnv* env, jint fd) {
    if (fd == 0) {
        return;
    }
    if (::shutdown(fd, SHUT_RDWR) == -1) {
        handleerrno(env);
        return;
    }
    if (::close(fd) == -1) {
        handleerrno(env);
    }
}

}  // namespace tarvel
