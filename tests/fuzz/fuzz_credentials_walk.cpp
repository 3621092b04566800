// Fuzzes the walk over the control messages of a credentials receive: the
// receive itself is linked to a stand-in (--wrap=recvmsg) that hands the
// library an arbitrary control buffer, and what the library stores through
// SetIntArrayRegion, and the descriptors it closes (--wrap=close), are
// checked against a plain model of the walk: the first SOL_SOCKET/
// SCM_CREDENTIALS header whose twelve bytes of credentials lie within the
// reported control data counts, no later one does, and every descriptor of
// an SCM_RIGHTS header within that data is closed.
//
// Input: byte 0 picks the receive's outcome (0: -1 with EAGAIN, 1: -1 with
// EBADF, 2: end of stream, 3: one byte; bit 2: a null credentials array),
// byte 1 is the data byte, byte 2 the reported control length (at most the
// buffer's 32 bytes, as the kernel never reports more than it was given),
// and the rest fills the control buffer.
#include "fake_jni.h"
#include "orvant_unix_UnixSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t control_capacity = 32;

struct ScriptedReceive {
    int calls = 0;
    ssize_t result = 0;
    int error = 0;
    unsigned char data_byte = 0;
    std::size_t control_length = 0;
    unsigned char control[control_capacity] = {};
};

ScriptedReceive scripted;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "credentials walk: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t most_closes = 8;

struct Closes {
    std::size_t count = 0;
    int fds[most_closes] = {};
};

Closes closed;

struct Expected {
    bool stored = false;
    jint ids[3] = {0, 0, 0};
    Closes closes;
};

// The walk in plain offsets: a header needs 16 bytes; the next one starts at
// the current one's length rounded up to 8 and must leave room for a header
// after the current one's whole length.
Expected model(const unsigned char* control, std::size_t control_length) {
    Expected expected;
    std::size_t at = 0;
    while (at + sizeof(cmsghdr) <= control_length) {
        cmsghdr header{};
        std::memcpy(&header, control + at, sizeof header);
        if (!expected.stored && header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_CREDENTIALS &&
            header.cmsg_len >= CMSG_LEN(sizeof(ucred)) && at + CMSG_LEN(sizeof(ucred)) <= control_length) {
            std::memcpy(expected.ids, control + at + sizeof(cmsghdr), sizeof expected.ids);
            expected.stored = true;
        } else if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
            const std::size_t end = at + header.cmsg_len < control_length ? at + header.cmsg_len : control_length;
            for (std::size_t fd_at = at + sizeof(cmsghdr); fd_at + sizeof(int) <= end; fd_at += sizeof(int)) {
                require(expected.closes.count < most_closes, "the model found more descriptors than fit");
                std::memcpy(&expected.closes.fds[expected.closes.count++], control + fd_at, sizeof(int));
            }
        }
        if (header.cmsg_len < sizeof(cmsghdr)) {
            return expected;
        }
        // In this order, so that a huge length cannot wrap around.
        const std::size_t left = control_length - at;
        const std::size_t padding = CMSG_ALIGN(header.cmsg_len) - header.cmsg_len;
        if (left < sizeof(cmsghdr) + padding || left - sizeof(cmsghdr) - padding < header.cmsg_len) {
            return expected;
        }
        at += header.cmsg_len + padding;
    }
    return expected;
}

}  // namespace

extern "C" int __wrap_close(int fd) {
    require(closed.count < most_closes, "more descriptors closed than can fit in the control data");
    closed.fds[closed.count++] = fd;
    return 0;
}

extern "C" ssize_t __wrap_recvmsg(int, msghdr* message, int flags) {
    ++scripted.calls;
    require(flags == MSG_CMSG_CLOEXEC, "the receive was not asked for close-on-exec descriptors");
    require(message->msg_name == nullptr && message->msg_namelen == 0, "the receive asked for an address");
    require(message->msg_iovlen == 1 && message->msg_iov[0].iov_len == 1, "the receive is not for one byte");
    require(message->msg_controllen == control_capacity, "the control buffer is not 32 bytes");
    if (scripted.result == -1) {
        errno = scripted.error;
        return -1;
    }
    std::memcpy(message->msg_control, scripted.control, control_capacity);
    message->msg_controllen = scripted.control_length;
    if (scripted.result == 1) {
        *static_cast<unsigned char*>(message->msg_iov[0].iov_base) = scripted.data_byte;
    }
    return scripted.result;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    scripted = ScriptedReceive{};
    closed = Closes{};
    const unsigned outcome = data[0] & 3U;
    const bool null_array = (data[0] & 4U) != 0;
    scripted.result = outcome == 3 ? 1 : outcome == 2 ? 0 : -1;
    scripted.error = outcome == 0 ? EAGAIN : EBADF;
    scripted.data_byte = data[1];
    scripted.control_length = data[2] % (control_capacity + 1);
    std::memcpy(scripted.control, data + 3, size - 3 < control_capacity ? size - 3 : control_capacity);

    reset_fake_jni();
    FakeJni& fake = fake_jni();
    int array_object = 0;
    auto array = null_array ? nullptr : reinterpret_cast<jintArray>(&array_object);
    const jbyte result = Java_orvant_unix_UnixSocket_native_1recv_1creds(fake.env(), nullptr, 3, array);

    if (null_array) {
        require(scripted.calls == 0, "a null array still took a byte");
        require(result == 0 && fake.int_regions_set == 0, "a null array still stored credentials");
        return 0;
    }
    require(scripted.calls == 1, "not exactly one receive");
    if (scripted.result == -1) {
        require(result == 0 && fake.int_regions_set == 0, "a failed receive returned a byte or credentials");
        require(closed.count == 0, "a failed receive closed descriptors");
        // EAGAIN is not reported; EBADF goes to the error path (which finds no class here).
        require(fake.classes_looked_up == 0, "the error path looked up a class before it built the message");
        return 0;
    }
    require(result == (scripted.result == 1 ? static_cast<jbyte>(scripted.data_byte) : 0), "wrong data byte");
    const Expected expected = model(scripted.control, scripted.control_length);
    require(closed.count == expected.closes.count &&
                std::memcmp(closed.fds, expected.closes.fds, closed.count * sizeof(int)) == 0,
            "the passed descriptors closed differ from the model");
    if (!expected.stored) {
        require(fake.int_regions_set == 0, "credentials stored where the model finds none");
        return 0;
    }
    require(fake.int_regions_set == 1, "credentials not stored exactly once");
    require(fake.int_region_array == array && fake.int_region_start == 0 && fake.int_region_length == 3,
            "credentials not stored as elements 0 to 2 of the array");
    require(std::memcmp(fake.int_region, expected.ids, sizeof expected.ids) == 0, "stored credentials differ from the model");
    return 0;
}
