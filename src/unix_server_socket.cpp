// Native methods of orvant.unix.UnixServerSocket, and the Unix socket address
// that it shares with UnixSocket.

// javac -h declares the entry points as the Java class does: a definition
// that drifts from its declaration does not compile.
#include "orvant_unix_UnixServerSocket.h"
#include "tarvel.h"

#include <cstring>

namespace tarvel {

UnixAddress UnixAddress::build(JNIEnv* env, jstring address, jboolean abstract_name) {
    if (address == nullptr) {
        throw_java(env, "java/lang/NullPointerException", "address is null");
        return {nullptr, 0};
    }
    const char* chars = env->GetStringUTFChars(address, nullptr);
    if (chars == nullptr) {
        return {nullptr, 0};
    }
    // Modified UTF-8 has no zero byte (U+0000 is C0 80), so these bytes are
    // the whole string. No limit here: the kernel alone judges the length.
    const auto utf_length = static_cast<std::size_t>(env->GetStringUTFLength(address));
    const std::size_t address_length = utf_length + 3;
    auto* buffer = static_cast<unsigned char*>(std::malloc(address_length));
    if (buffer == nullptr) {
        env->ReleaseStringUTFChars(address, chars);
        throw_java(env, "java/lang/OutOfMemoryError", "no memory for a socket address");
        return {nullptr, 0};
    }
    if (abstract_name != JNI_FALSE) {
        buffer[2] = 0;
        std::memcpy(buffer + 3, chars, utf_length);
    } else {
        std::memcpy(buffer + 2, chars, utf_length + 1);
    }
    env->ReleaseStringUTFChars(address, chars);
    const sa_family_t family = AF_UNIX;
    std::memcpy(buffer, &family, sizeof family);
    return {buffer, static_cast<socklen_t>(address_length)};
}

}  // namespace tarvel

extern "C" {

// UnixServerSocket: private static native int native_bind(String address, boolean abstractName)
JNIEXPORT jint JNICALL Java_orvant_unix_UnixServerSocket_native_1bind(JNIEnv* env, jclass, jstring address,
                                                                      jboolean abstract_name) {
    const jint fd = tarvel::socket_at(env, address, abstract_name, ::bind);
    if (fd == -1) {
        return -1;
    }
    if (::listen(fd, 10) == -1) {
        handleerrno(env);
        ::close(fd);
        return -1;
    }
    return fd;
}

// UnixServerSocket: private static native int native_accept(int fd)
JNIEXPORT jint JNICALL Java_orvant_unix_UnixServerSocket_native_1accept(JNIEnv* env, jclass, jint fd) {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection == -1) {
        handleerrno(env);
    }
    return connection;
}

// UnixServerSocket: private static native void native_close(int fd)
JNIEXPORT void JNICALL Java_orvant_unix_UnixServerSocket_native_1close(JNIEnv* env, jclass, jint fd) {
    tarvel::shutdown_and_close(env, fd);
}

}  // extern "C"
