// Credentials: the control message that goes out, the walk over the control
// messages that come in, and the peer queries' raw results.
#include "entry_points.h"
#include "jni_spy.h"
#include "jvm.h"
#include "syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

namespace {

using harness::events;
using harness::hooks;
using harness::is_unix_io_exception;
using harness::JniSpy;
using harness::JvmTest;
using harness::take_exception;
using Ints = std::vector<jint>;

using Credentials = JvmTest;

// The hook copies the header, the vector, the data byte and the control bytes while sendmsg runs,
// since what the header points at need not outlive the call. The checks then read the copies.
TEST_F(Credentials, SendBuildsOneCredentialsMessage) {
    msghdr seen{};
    iovec vector{};
    jbyte data = 0;
    std::vector<std::uint8_t> control;
    // Starts at -1, so the later check for 0 also fails if sendmsg was never called.
    int flags_seen = -1;
    hooks().sendmsg = [&](int, const msghdr* message, int flags) -> ssize_t {
        seen = *message;
        vector = message->msg_iov[0];
        data = *static_cast<const jbyte*>(vector.iov_base);
        const auto* bytes = static_cast<const std::uint8_t*>(message->msg_control);
        control.assign(bytes, bytes + message->msg_controllen);
        flags_seen = flags;
        return 1;
    };
    Java_orvant_unix_UnixSocket_native_1send_1creds(harness::jni(), nullptr, 5, static_cast<jbyte>(-100));
    EXPECT_FALSE(take_exception().pending);

    EXPECT_EQ(flags_seen, 0);
    EXPECT_EQ(seen.msg_name, nullptr);
    EXPECT_EQ(seen.msg_namelen, 0U);
    EXPECT_EQ(seen.msg_iovlen, 1U);
    EXPECT_EQ(vector.iov_len, 1U);
    EXPECT_EQ(data, -100);
    // CMSG_SPACE of three 4-byte ids: 16 bytes of header and 12 of data make 28, rounded up to a
    // multiple of 8.
    EXPECT_EQ(seen.msg_controllen, 32U);
    EXPECT_EQ(seen.msg_flags, 0);
    // The control bytes start with a cmsghdr that is accessed in place, so the buffer needs that
    // type's alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(seen.msg_control) % alignof(cmsghdr), 0U);
    // Fatal, because the copies below read fixed offsets up to byte 27 and would run past a
    // shorter vector.
    ASSERT_EQ(control.size(), 32U);
    std::uint64_t length = 0;
    std::int32_t level = 0;
    std::int32_t type = 0;
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Offsets of the 64-bit Linux layout: an 8-byte length, level and type of 4 bytes each, then
    // pid, uid and gid from byte 16. They are spelled out so that the check does not lean on the
    // CMSG macros.
    std::memcpy(&length, &control[0], 8);
    std::memcpy(&level, &control[8], 4);
    std::memcpy(&type, &control[12], 4);
    std::memcpy(&pid, &control[16], 4);
    std::memcpy(&uid, &control[20], 4);
    std::memcpy(&gid, &control[24], 4);
    // The message's own length leaves out the 4 bytes of trailing padding that msg_controllen
    // counts: 28 here, 32 there.
    EXPECT_EQ(length, 28U);
    EXPECT_EQ(level, SOL_SOCKET);
    EXPECT_EQ(type, SCM_CREDENTIALS);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(gid, getgid());
}

TEST_F(Credentials, FailedSendIsReported) {
    hooks().sendmsg = [](int, const msghdr*, int) -> ssize_t { return harness::fail_with(ENOTCONN); };
    Java_orvant_unix_UnixSocket_native_1send_1creds(harness::jni(), nullptr, 5, 1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), ENOTCONN));
}

// One control message as the kernel lays it out.
struct Control {
    int level;
    int type;
    // The payload in 32-bit words: three ids for credentials, one word per descriptor for rights.
    std::vector<std::uint32_t> data;
};

// Puts the messages one after another, each taking CMSG_SPACE bytes while its cmsg_len holds
// CMSG_LEN, without padding. One descriptor gives a length of 20 but takes 24 bytes, so a
// credentials message after it starts at offset 24 and the layout ends at 56.
std::vector<std::uint8_t> lay_out(const std::vector<Control>& messages) {
    std::vector<std::uint8_t> buffer;
    for (const Control& message : messages) {
        const std::size_t data_length = message.data.size() * 4;
        const std::size_t start = buffer.size();
        // Grows before any pointer into the buffer is formed, as growing may move it; the padding
        // bytes become zero.
        buffer.resize(start + CMSG_SPACE(data_length), 0);
        cmsghdr header{};
        header.cmsg_len = CMSG_LEN(data_length);
        header.cmsg_level = message.level;
        header.cmsg_type = message.type;
        std::memcpy(&buffer[start], &header, sizeof header);
        std::memcpy(&buffer[start + CMSG_LEN(0)], message.data.data(), data_length);
    }
    return buffer;
}

// One scripted receive and what the Java array must hold afterwards.
struct Received {
    const char* name;
    std::vector<Control> messages;
    std::size_t reported_length;  // msg_controllen as the receive leaves it; SIZE_MAX for the whole layout
    // What recvmsg returns: 1 for a byte, 0 for end of stream, -1 for a failure, which is the only
    // case that uses the error below.
    ssize_t result;
    int error;
    Ints expected_array;
};

// Longer than the three ids and filled with a value that no case stores, so both a stray write and
// a write past the third element show up.
const Ints untouched = {-7, -7, -7, -7, -7};

class ReceivedControl : public JvmTest, public ::testing::WithParamInterface<Received> {};

// The fake receive writes the control messages into a buffer of its own and
// points the header at it, so layouts longer than 32 bytes can be walked.
TEST_P(ReceivedControl, UsesTheFirstCredentialsMessageOnly) {
    const Received& received = GetParam();
    // Aligned because the walk reads the headers in place. The copy below does not check the size:
    // the longest layout in the list takes 64 bytes, and a new case must stay within 256.
    alignas(cmsghdr) std::uint8_t storage[256] = {};
    const std::vector<std::uint8_t> layout = lay_out(received.messages);
    int calls = 0;
    hooks().recvmsg = [&](int, msghdr* message, int flags) -> ssize_t {
        ++calls;
        EXPECT_EQ(flags, MSG_CMSG_CLOEXEC);
        EXPECT_EQ(message->msg_name, nullptr);
        EXPECT_EQ(message->msg_iovlen, 1U);
        EXPECT_EQ(message->msg_iov[0].iov_len, 1U);
        // The byte has to be 0 beforehand: a real end of stream writes nothing, and this initial
        // value is then what the caller gets.
        EXPECT_EQ(*static_cast<jbyte*>(message->msg_iov[0].iov_base), 0);
        EXPECT_EQ(message->msg_controllen, 32U);
        EXPECT_EQ(message->msg_flags, 0);
        // An empty vector may give a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!layout.empty()) {
            std::memcpy(storage, layout.data(), layout.size());
        }
        message->msg_control = storage;
        message->msg_controllen = received.reported_length == SIZE_MAX ? layout.size() : received.reported_length;
        // Fails only after the control data is in place, so the failure cases show that
        // credentials lying in the buffer are ignored when the receive returns -1.
        if (received.result == -1) {
            return harness::fail_with(received.error);
        }
        *static_cast<jbyte*>(message->msg_iov[0].iov_base) = 42;
        return received.result;
    };
    jintArray array = harness::int_array(untouched);
    const jbyte byte = Java_orvant_unix_UnixSocket_native_1recv_1creds(harness::jni(), nullptr, 5, array);
    const harness::Thrown thrown = take_exception();

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(harness::ints_of(array), received.expected_array);
    if (received.result == -1) {
        EXPECT_EQ(byte, 0);
        // EAGAIN gives 0 with nothing pending, so the return value alone does not set it apart
        // from a zero byte.
        if (received.error == EAGAIN) {
            EXPECT_FALSE(thrown.pending);
        } else {
            EXPECT_TRUE(is_unix_io_exception(thrown, received.error));
        }
    } else {
        // Holds for a result of 0 too: the hook has stored 42 there as well, and the byte is
        // returned from the buffer whatever the count.
        EXPECT_EQ(byte, 42);
        EXPECT_FALSE(thrown.pending);
    }
}

// The two sets of ids share no value, so the array shows which message was used.
const Control credentials_a{SOL_SOCKET, SCM_CREDENTIALS, {111, 222, 333}};
const Control credentials_b{SOL_SOCKET, SCM_CREDENTIALS, {444, 555, 666}};
const Control rights{SOL_SOCKET, SCM_RIGHTS, {9}};
// Has the credentials type number but another level, so a walk that compared the type alone would
// store 1, 2, 3.
const Control other_level{IPPROTO_IP, SCM_CREDENTIALS, {1, 2, 3}};

// A reported length of 15 is one byte short of a 16-byte header, so the walk may not look at the
// message at all. End of stream still stores the ids, since only a result of -1 skips the walk.
// Ids above INT32_MAX keep their bits: 0x80000000 arrives as INT32_MIN and 0xFFFFFFFF as -1. The
// last argument turns each case's name into the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReceivedControl,
    ::testing::Values(
        Received{"One", {credentials_a}, SIZE_MAX, 1, 0, {111, 222, 333, -7, -7}},
        Received{"FirstOfTwo", {credentials_a, credentials_b}, SIZE_MAX, 1, 0, {111, 222, 333, -7, -7}},
        Received{"AfterAnotherType", {rights, credentials_b}, SIZE_MAX, 1, 0, {444, 555, 666, -7, -7}},
        Received{"AfterAnotherLevel", {other_level, credentials_b}, SIZE_MAX, 1, 0, {444, 555, 666, -7, -7}},
        Received{"NoneMatches", {rights, other_level}, SIZE_MAX, 1, 0, untouched},
        Received{"NoControlData", {}, 0, 1, 0, untouched},
        Received{"ShorterThanAHeader", {credentials_a}, 15, 1, 0, untouched},
        Received{"EndOfStream", {credentials_a}, SIZE_MAX, 0, 0, {111, 222, 333, -7, -7}},
        Received{"HighIdsStoredBitForBit", {{SOL_SOCKET, SCM_CREDENTIALS, {7, 0x80000000U, 0xFFFFFFFFU}}},
                 SIZE_MAX, 1, 0, {7, INT32_MIN, -1, -7, -7}},
        Received{"FailedReceive", {credentials_a}, SIZE_MAX, -1, EBADF, untouched},
        Received{"WouldBlock", {credentials_a}, SIZE_MAX, -1, EAGAIN, untouched}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Credentials, NullArrayThrowsBeforeTheReceive) {
    int calls = 0;
    hooks().recvmsg = [&](int, msghdr*, int) -> ssize_t {
        ++calls;
        return 1;
    };
    EXPECT_EQ(Java_orvant_unix_UnixSocket_native_1recv_1creds(harness::jni(), nullptr, 5, nullptr), 0);
    const harness::Thrown thrown = take_exception();
    EXPECT_EQ(thrown.type, "java.lang.NullPointerException");
    // A receive made before the null check would take a byte from the stream that the caller never
    // gets.
    EXPECT_EQ(calls, 0);
}

TEST_F(Credentials, RealRoundTripCarriesThisProcesssIds) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    JNIEnv* env = harness::jni();
    Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(env, nullptr, pair[1], JNI_TRUE);
    int enabled = 0;
    socklen_t length = sizeof enabled;
    // Asks the kernel directly, past the hookable getsockopt, whether the option is really set.
    ASSERT_EQ(__real_getsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &enabled, &length), 0);
    EXPECT_EQ(enabled, 1);
    Java_orvant_unix_UnixSocket_native_1send_1creds(env, nullptr, pair[0], static_cast<jbyte>(-1));
    jintArray array = harness::int_array({0, 0, 0});
    // Here -1 is the data byte that was sent, not a failure: a failed receive returns 0.
    EXPECT_EQ(Java_orvant_unix_UnixSocket_native_1recv_1creds(env, nullptr, pair[1], array), -1);
    EXPECT_EQ(harness::ints_of(array),
              (Ints{getpid(), static_cast<jint>(getuid()), static_cast<jint>(getgid())}));
    Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(env, nullptr, pair[1], JNI_FALSE);
    ASSERT_EQ(__real_getsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &enabled, &length), 0);
    EXPECT_EQ(enabled, 0);
    EXPECT_FALSE(take_exception().pending);
    Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(env, nullptr, -1, JNI_TRUE);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EBADF));
    __real_close(pair[0]);
    __real_close(pair[1]);
}

// A connected pair in this process; `receiver` has reception on unless told
// otherwise.
class RealPair : public JvmTest {
protected:
    // The base class goes first because reception() already makes JNI calls. Reception is switched
    // on last, once receiver_ holds its descriptor.
    void SetUp() override {
        JvmTest::SetUp();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        sender_ = pair[0];
        receiver_ = pair[1];
        reception(true);
    }
    void TearDown() override {
        __real_close(sender_);
        __real_close(receiver_);
        JvmTest::TearDown();
    }

    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but runs on. The same goes for send().
    void reception(bool on) {
        Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(harness::jni(), nullptr, receiver_, on ? JNI_TRUE : JNI_FALSE);
        ASSERT_FALSE(take_exception().pending);
    }
    void send(jbyte data) {
        Java_orvant_unix_UnixSocket_native_1send_1creds(harness::jni(), nullptr, sender_, data);
        ASSERT_FALSE(take_exception().pending);
    }
    // Leaves a pending exception alone, so that each test can examine it with take_exception().
    jbyte receive(jintArray ids) {
        return Java_orvant_unix_UnixSocket_native_1recv_1creds(harness::jni(), nullptr, receiver_, ids);
    }

    // Stays -1 if socketpair fails; TearDown still runs then, and closing -1 merely fails.
    int sender_ = -1;
    int receiver_ = -1;
};

// In the order in which the library stores them; the casts keep the bits of ids above INT32_MAX,
// as the array does.
Ints own_ids() { return {getpid(), static_cast<jint>(getuid()), static_cast<jint>(getgid())}; }

// A zero byte and end of stream both give 0; only the array tells them apart.
// At end of stream the kernel hands a receiver with reception on a
// credentials message of zeros; with reception off nothing.
TEST_F(RealPair, AZeroByteAndEndOfStreamBothGiveZero) {
    // The byte is queued before the shutdown, so the first receive gets it and the second meets
    // end of stream.
    send(0);
    ASSERT_EQ(shutdown(sender_, SHUT_WR), 0);
    jintArray ids = harness::int_array({-7, -8, -9});
    EXPECT_EQ(receive(ids), 0);
    EXPECT_EQ(harness::ints_of(ids), own_ids());

    // A new array with fresh markers, so that ids left from the first receive cannot pass for a
    // result.
    ids = harness::int_array({-7, -8, -9});
    EXPECT_EQ(receive(ids), 0);
    EXPECT_EQ(harness::ints_of(ids), (Ints{0, 0, 0}));

    // End of stream is reported again on each further receive, so the same state can be read once
    // more with reception off.
    reception(false);
    ids = harness::int_array({-7, -8, -9});
    EXPECT_EQ(receive(ids), 0);
    EXPECT_EQ(harness::ints_of(ids), (Ints{-7, -8, -9}));
    EXPECT_FALSE(take_exception().pending);
}

TEST_F(RealPair, WithoutReceptionTheByteComesAndTheArrayStays) {
    reception(false);
    // The sender attaches its credentials all the same; the receiver's option alone decides
    // whether they are delivered.
    send(-100);
    jintArray ids = harness::int_array({-7, -8, -9});
    EXPECT_EQ(receive(ids), -100);
    EXPECT_EQ(harness::ints_of(ids), (Ints{-7, -8, -9}));
    EXPECT_FALSE(take_exception().pending);
}

// The VM refuses the whole region: its index exception is pending, nothing
// is stored, and the byte has been taken from the stream.
TEST_F(RealPair, AShortArrayGetsTheVmsIndexExceptionAndTheByteIsTaken) {
    for (const std::size_t length : {0U, 1U, 2U}) {
        SCOPED_TRACE(length);
        // Two bytes are queued: 11 is returned although storing the ids fails, and 12 from the
        // next receive proves that exactly one byte was taken.
        send(11);
        send(12);
        const Ints before(length, -7);
        jintArray ids = harness::int_array(before);
        EXPECT_EQ(receive(ids), 11);
        // Taken before the array is read, since most JNI functions must not be called while an
        // exception is pending.
        const harness::Thrown thrown = take_exception();
        EXPECT_EQ(thrown.type, "java.lang.ArrayIndexOutOfBoundsException");
        EXPECT_EQ(harness::ints_of(ids), before);
        jintArray next = harness::int_array({0, 0, 0});
        EXPECT_EQ(receive(next), 12);
        EXPECT_EQ(harness::ints_of(next), own_ids());
        EXPECT_FALSE(take_exception().pending);
    }
}

// The array's length matters only when ids are stored: with no credentials message nothing is
// written, so one element is enough.
TEST_F(RealPair, AShortArrayIsNoErrorWhenNoCredentialsCome) {
    reception(false);
    send(13);
    jintArray ids = harness::int_array({-7});
    EXPECT_EQ(receive(ids), 13);
    EXPECT_EQ(harness::ints_of(ids), (Ints{-7}));
    EXPECT_FALSE(take_exception().pending);
}

using Query = jint (*)(JNIEnv*, jclass, jint);

// Pairs an entry point with the place of its id in the kernel's answer.
struct PeerQuery {
    const char* name;
    Query query;
    int field;  // index into pid, uid, gid
};

class PeerCredentials : public JvmTest, public ::testing::WithParamInterface<PeerQuery> {};

// The queries touch no JNI function, so the spy's table would abort on any.
TEST_P(PeerCredentials, ReturnTheRaw32BitsOrMinusOneWithoutException) {
    const PeerQuery& peer = GetParam();
    JniSpy spy(harness::jni());
    // Each value is distinct and near a limit: as jint they are 2147483646, INT32_MIN and -2. None
    // is 0xFFFFFFFF, which would read as -1 and look like the failure result.
    const std::uint32_t fields[3] = {0x7FFFFFFEU, 0x80000000U, 0xFFFFFFFEU};
    bool failing = false;
    hooks().getsockopt = [&](int, int level, int name, void* value, socklen_t* length) {
        EXPECT_EQ(level, SOL_SOCKET);
        EXPECT_EQ(name, SO_PEERCRED);
        // The size of struct ucred, three fields of 4 bytes.
        EXPECT_EQ(*length, 12U);
        if (failing) {
            return harness::fail_with(ENOTSOCK);
        }
        std::memcpy(value, fields, sizeof fields);
        return 0;
    };
    EXPECT_EQ(peer.query(spy.env(), nullptr, 3), static_cast<jint>(fields[peer.field]));
    // The hook captured this flag by reference, so its next call fails.
    failing = true;
    EXPECT_EQ(peer.query(spy.env(), nullptr, 3), -1);
    EXPECT_FALSE(take_exception().pending);
    // Neither the successful query nor the failed one may have gone through the environment;
    // errors are told by -1 alone.
    EXPECT_TRUE(spy.calls.empty());

    // A real pair within this process, then a closed descriptor.
    hooks().getsockopt = nullptr;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends were created by this process, so the kernel names it as the peer of either.
    const jint own[3] = {getpid(), static_cast<jint>(getuid()), static_cast<jint>(getgid())};
    EXPECT_EQ(peer.query(spy.env(), nullptr, pair[0]), own[peer.field]);
    __real_close(pair[0]);
    __real_close(pair[1]);
    // Asked right after the close, before the test opens anything that could be given the same
    // number.
    EXPECT_EQ(peer.query(spy.env(), nullptr, pair[0]), -1);
    EXPECT_FALSE(take_exception().pending);
}

// The index must match the query, since it selects the expected value both from the scripted
// fields and from this process's own ids.
INSTANTIATE_TEST_SUITE_P(
    Fields, PeerCredentials,
    ::testing::Values(PeerQuery{"Pid", Java_orvant_unix_UnixSocket_native_1getPID, 0},
                      PeerQuery{"Uid", Java_orvant_unix_UnixSocket_native_1getUID, 1},
                      PeerQuery{"Gid", Java_orvant_unix_UnixSocket_native_1getGID, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
