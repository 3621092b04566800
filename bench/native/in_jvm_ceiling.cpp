// The streaming ceiling's own loop, run on two Java threads inside a JVM
// (orvant.unix.bench.InJvmCeiling): the same copies and system calls as the
// baseline's StreamingCopies, but in the VM's process, so that what a JVM
// around the loop costs shows apart from what the JNI calls cost.
#include <jni.h>

#include <sys/socket.h>

#include "stream_copies.h"

extern "C" {

JNIEXPORT jlong JNICALL Java_orvant_unix_bench_InJvmCeiling_socketPair(JNIEnv*, jclass) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) fail("socketpair");
    return (static_cast<jlong>(pair[0]) << 32) | static_cast<jlong>(static_cast<unsigned>(pair[1]));
}

JNIEXPORT void JNICALL Java_orvant_unix_bench_InJvmCeiling_write(JNIEnv*, jclass, jint fd, jint size, jlong count) {
    const auto length = static_cast<std::size_t>(size);
    const JavaArray caller(length, 'x');
    const JavaArray own(length);
    for (jlong i = 0; i < count; i++) {
        send_through_copies(fd, caller, own, length);
    }
}

JNIEXPORT void JNICALL Java_orvant_unix_bench_InJvmCeiling_drain(JNIEnv*, jclass, jint fd, jint size) {
    drain_through_copies(fd, static_cast<std::size_t>(size));
}
}
