// Native methods of orvant.unix.UnixSocket: connecting, closing, and the
// credentials that travel with one byte or that the kernel keeps for the peer.

// javac -h declares the entry points as the Java class does: a definition
// that drifts from its declaration does not compile.
#include "orvant_unix_UnixSocket.h"
#include "tarvel.h"

#include <algorithm>
#include <cstring>

#include <sys/uio.h>

namespace {

// One data byte and one SCM_CREDENTIALS control message. The control buffer
// is CMSG_SPACE(sizeof(ucred)), 32 bytes on x86-64, aligned for a cmsghdr.
struct CredentialsMessage {
    static constexpr std::size_t control_size = CMSG_SPACE(sizeof(ucred));
    static_assert(control_size == 32);

    explicit CredentialsMessage(jbyte data) : byte(data) {
        vector.iov_base = &byte;
        vector.iov_len = 1;
        header.msg_name = nullptr;
        header.msg_namelen = 0;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = control_size;
        header.msg_flags = 0;
    }
    CredentialsMessage(const CredentialsMessage&) = delete;
    CredentialsMessage& operator=(const CredentialsMessage&) = delete;
    CredentialsMessage(CredentialsMessage&&) = delete;
    CredentialsMessage& operator=(CredentialsMessage&&) = delete;
    ~CredentialsMessage() = default;

    jbyte byte;
    iovec vector{};
    msghdr header{};
    alignas(cmsghdr) unsigned char control[control_size]{};
};

// Whether a control message carries a whole set of credentials inside the
// control data that the receive reported. A message that the kernel cut
// short (MSG_CTRUNC), or a header at the very end of the buffer, has no ids
// or only part of them: reading them would report zeros or bytes past the
// buffer as credentials.
bool holds_credentials(const msghdr& header, const cmsghdr* control) {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(control) -
                                                 static_cast<const unsigned char*>(header.msg_control));
    return control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_CREDENTIALS &&
           control->cmsg_len >= CMSG_LEN(sizeof(ucred)) && offset + CMSG_LEN(sizeof(ucred)) <= header.msg_controllen;
}

// Descriptors that the peer passed along (SCM_RIGHTS) are installed by the
// kernel as the message is received, though nobody here asked for them:
// closed at once, so that a hostile peer cannot fill the descriptor table.
void close_passed_descriptors(const msghdr& header, const cmsghdr* control) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) {
        return;
    }
    const auto* start = static_cast<const unsigned char*>(header.msg_control);
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(control) - start);
    const std::size_t end = std::min<std::size_t>(offset + control->cmsg_len, header.msg_controllen);
    for (std::size_t at = offset + CMSG_LEN(0); at + sizeof(int) <= end; at += sizeof(int)) {
        int passed = -1;
        std::memcpy(&passed, start + at, sizeof passed);
        ::close(passed);
    }
}

// One field of the peer's SO_PEERCRED, or -1 when the query fails; never an
// exception.
template <typename Field>
jint peer_credential(jint fd, Field field) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return -1;
    }
    return static_cast<jint>(field(credentials));
}

}  // namespace

extern "C" {

// UnixSocket: private static native int native_connect(String address, boolean abstractName)
JNIEXPORT jint JNICALL Java_orvant_unix_UnixSocket_native_1connect(JNIEnv* env, jclass, jstring address,
                                                                   jboolean abstract_name) {
    return tarvel::socket_at(env, address, abstract_name, ::connect);
}

// UnixSocket: private static native void native_close(int fd)
JNIEXPORT void JNICALL Java_orvant_unix_UnixSocket_native_1close(JNIEnv* env, jclass, jint fd) {
    tarvel::shutdown_and_close(env, fd);
}

// UnixSocket: private static native void native_set_pass_cred(int fd, boolean enable)
JNIEXPORT void JNICALL Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(JNIEnv* env, jclass, jint fd,
                                                                           jboolean enable) {
    const int value = enable;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, sizeof value) == -1) {
        handleerrno(env);
    }
}

// UnixSocket: private static native void native_send_creds(int fd, byte data)
JNIEXPORT void JNICALL Java_orvant_unix_UnixSocket_native_1send_1creds(JNIEnv* env, jclass, jint fd, jbyte data) {
    CredentialsMessage message(data);
    cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    control->cmsg_len = CMSG_LEN(sizeof(ucred));
    control->cmsg_level = SOL_SOCKET;
    control->cmsg_type = SCM_CREDENTIALS;
    // Fetched anew on every send: the ids of the process as it is now.
    ucred credentials{};
    credentials.pid = ::getpid();
    credentials.uid = ::getuid();
    credentials.gid = ::getgid();
    std::memcpy(CMSG_DATA(control), &credentials, sizeof credentials);
    if (::sendmsg(fd, &message.header, 0) == -1) {
        handleerrno(env);
    }
}

// UnixSocket: private static native byte native_recv_creds(int fd, int[] credentials)
JNIEXPORT jbyte JNICALL Java_orvant_unix_UnixSocket_native_1recv_1creds(JNIEnv* env, jclass, jint fd,
                                                                        jintArray credentials) {
    // Refused before the receive, so the byte stays queued rather than being
    // taken with nowhere to put its credentials.
    if (credentials == nullptr) {
        tarvel::throw_java(env, "java/lang/NullPointerException", "credentials array is null");
        return 0;
    }
    CredentialsMessage message(0);
    // Close-on-exec for any passed descriptor, until the walk closes it.
    if (::recvmsg(fd, &message.header, MSG_CMSG_CLOEXEC) == -1) {
        handleerrno(env);
        return 0;
    }
    bool stored = false;
    for (cmsghdr* control = CMSG_FIRSTHDR(&message.header); control != nullptr;
         control = CMSG_NXTHDR(&message.header, control)) {
        if (!stored && holds_credentials(message.header, control)) {
            ucred received{};
            std::memcpy(&received, CMSG_DATA(control), sizeof received);
            const jint ids[3] = {static_cast<jint>(received.pid), static_cast<jint>(received.uid),
                                 static_cast<jint>(received.gid)};
            env->SetIntArrayRegion(credentials, 0, 3, ids);
            stored = true;  // the first credentials only
        } else {
            close_passed_descriptors(message.header, control);
        }
    }
    return message.byte;
}

// UnixSocket: private static native int native_getPID(int fd)
JNIEXPORT jint JNICALL Java_orvant_unix_UnixSocket_native_1getPID(JNIEnv*, jclass, jint fd) {
    return peer_credential(fd, [](const ucred& c) { return c.pid; });
}

// UnixSocket: private static native int native_getUID(int fd)
JNIEXPORT jint JNICALL Java_orvant_unix_UnixSocket_native_1getUID(JNIEnv*, jclass, jint fd) {
    return peer_credential(fd, [](const ucred& c) { return c.uid; });
}

// UnixSocket: private static native int native_getGID(int fd)
JNIEXPORT jint JNICALL Java_orvant_unix_UnixSocket_native_1getGID(JNIEnv*, jclass, jint fd) {
    return peer_credential(fd, [](const ucred& c) { return c.gid; });
}

}  // extern "C"
