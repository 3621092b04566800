// The receive with its optional wait and the single-buffer send: the order of
// the array elements, the wait and the system call, errno kept across the
// release, and what the wait is given.
#include "entry_points.h"
#include "jni_spy.h"
#include "jvm.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using harness::events;
using harness::hooks;
using harness::is_unix_io_exception;
using harness::JniSpy;
using harness::JvmTest;
using harness::only;
using harness::take_exception;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Both kinds of wait are listed, so a receive that picks the wrong one fails the comparison
// instead of going unseen.
const Strings order_calls = {"GetByteArrayElements", "ReleaseByteArrayElements", "select", "ppoll", "recv", "send",
                             "handleerrno"};

// The timeout is in microseconds. The second argument, which the VM would fill in, is null here.
jint receive(JNIEnv* env, jint fd, jbyteArray buffer, jint offset, jint length, jint flags, jint timeout) {
    return Java_orvant_unix_USInputStream_native_1recv(env, nullptr, fd, buffer, offset, length, flags, timeout);
}

// The suffix __I_3BII is JNI's mangling of the parameters (int, byte[], int, int) and selects this
// overload of the native method.
jint send_region(JNIEnv* env, jint fd, jbyteArray buffer, jint offset, jint length) {
    return Java_orvant_unix_USOutputStream_native_1send__I_3BII(env, nullptr, fd, buffer, offset, length);
}

// A connected pair: `near` is handed to the library, `far` is the peer.
class Transfer : public JvmTest {
protected:
    // The base class goes first, so hooks left from elsewhere are gone and the local frame exists
    // before the sockets are made.
    void SetUp() override {
        JvmTest::SetUp();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        near_ = pair[0];
        far_ = pair[1];
    }
    void TearDown() override {
        // The test's hooks are still set at this point, and a close hook could refer to dead
        // locals, so the real close is called directly.
        __real_close(near_);
        __real_close(far_);
        JvmTest::TearDown();
    }

    int near_ = -1;
    int far_ = -1;
};

// The -1 defaults are values no proper wait passes, so a hook that never ran cannot look like a
// correct call.
struct SelectCall {
    int nfds = -1;
    std::vector<int> readable;  // the descriptors set in the read set
    bool other_sets = false;
    long seconds = -1;
    long microseconds = -1;
};

// One timeout and the exact log entries, in order, that a failing receive must leave for it.
struct ReceiveOrder {
    const char* name;
    jint timeout;
    Strings expected;
};

// Transfer already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ReceiveFailure : public Transfer, public ::testing::WithParamInterface<ReceiveOrder> {};

// The release comes after the error path when there was a wait and before it
// otherwise; either way the errno reported is the receive's, even when the
// release changes errno.
TEST_P(ReceiveFailure, KeepsItsOrderAndItsErrno) {
    const ReceiveOrder& order = GetParam();
    SelectCall seen;
    // The sets and the timeout belong to the caller and are good only during the call, so the hook
    // copies out what the test checks later.
    hooks().select = [&](int nfds, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout) {
        seen.nfds = nfds;
        for (int fd = 0; fd < FD_SETSIZE; ++fd) {
            if (FD_ISSET(fd, readable)) {
                seen.readable.push_back(fd);
            }
        }
        seen.other_sets = writable != nullptr || failed != nullptr;
        seen.seconds = timeout->tv_sec;
        seen.microseconds = timeout->tv_usec;
        // An expired wait does not end the receive: the expected order still has recv after
        // select.
        return 0;  // the wait expired
    };
    hooks().recv = [](int, void*, size_t, int) { return static_cast<ssize_t>(harness::fail_with(ECONNRESET)); };
    JniSpy spy(harness::jni());
    // EXDEV differs from the ECONNRESET that recv sets. If the errno were read after the release
    // without being saved, the exception would carry EXDEV and the check below would fail.
    spy.after_release = [] { errno = EXDEV; };
    jbyteArray buffer = harness::byte_array(Bytes(16, 0x5A));

    EXPECT_EQ(receive(spy.env(), near_, buffer, 0, 16, 0, order.timeout), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), ECONNRESET));
    EXPECT_EQ(only(events(), order_calls), order.expected);
    EXPECT_EQ(harness::calls_after_throw(), Strings{});
    // A failed receive must leave the Java array as it was, even though the release copies the
    // elements back.
    EXPECT_EQ(harness::bytes_of(buffer), Bytes(16, 0x5A));
    EXPECT_TRUE(spy.forbidden_calls.empty()) << spy.forbidden_calls.front();
    // With a timeout of zero or less select is not expected at all, and `seen` still holds its
    // defaults.
    if (order.timeout > 0) {
        EXPECT_EQ(seen.nfds, near_ + 1);
        EXPECT_EQ(seen.readable, std::vector<int>{near_});
        EXPECT_FALSE(seen.other_sets);
        EXPECT_EQ(seen.seconds, 0);
        // The timeout is not split: 2500000 arrives as 0 seconds and 2500000 microseconds.
        EXPECT_EQ(seen.microseconds, order.timeout);
    }
}

// 104 is ECONNRESET, the error the recv hook sets. The (0) is the release mode that copies the
// elements back and frees them.
const Strings waited = {"GetByteArrayElements", "select", "recv", "handleerrno errno=104",
                        "ReleaseByteArrayElements(0)"};
const Strings at_once = {"GetByteArrayElements", "recv", "ReleaseByteArrayElements(0)", "handleerrno errno=104"};

// One microsecond is the smallest timeout that waits. Zero, -5 and the lowest jint must all skip
// the wait, so the library may not treat a negative number as a long one.
INSTANTIATE_TEST_SUITE_P(Timeouts, ReceiveFailure,
                         ::testing::Values(ReceiveOrder{"TwoAndAHalfSeconds", 2500000, waited},
                                           ReceiveOrder{"OneMicrosecond", 1, waited},
                                           ReceiveOrder{"Zero", 0, at_once},
                                           ReceiveOrder{"Negative", -5, at_once},
                                           ReceiveOrder{"Lowest", INT32_MIN, at_once}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offers 4 bytes of room at offset 3 of an 8-byte array while 6 bytes are queued, so a wrong
// offset or length shows in the bytes around the region.
TEST_F(Transfer, ReceivePassesFlagsAndFillsTheRegionAtTheOffset) {
    ASSERT_EQ(write(far_, "abcdef", 6), 6);
    int flags_seen = -1;
    hooks().recv = [&](int fd, void* target, size_t length, int flags) {
        flags_seen = flags;
        EXPECT_EQ(length, 4U);
        return __real_recv(fd, target, length, flags);
    };
    jbyteArray buffer = harness::byte_array(Bytes(8, '.'));
    // Installed after the array is made, so that only what the receive itself takes is counted.
    harness::HeapWatch heap;
    heap.install();
    EXPECT_EQ(receive(harness::jni(), near_, buffer, 3, 4, MSG_PEEK, 100000), 4);
    EXPECT_EQ(heap.allocations, 0) << "the receive took memory from the heap";
    EXPECT_EQ(flags_seen, MSG_PEEK);
    // Three untouched bytes, the four received at indexes 3 to 6, and one untouched byte at the
    // end.
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{'.', '.', '.', 'a', 'b', 'c', 'd', '.'}));
    // Peeked, so still queued.
    hooks().recv = nullptr;
    // The hook had to go first, as it insists on a length of 4. All 6 bytes come back, so the peek
    // took none.
    EXPECT_EQ(receive(harness::jni(), near_, buffer, 0, 8, 0, 0), 6);
    EXPECT_FALSE(take_exception().pending);
}

// Against the real kernel: what the peer does, and when.
struct RealWait {
    const char* name;
    jint flags;
    jint timeout;
    std::string sent;  // what the peer sends
    int send_after_ms;  // when: -1 before the receive, else this long into it
    bool end_of_stream;  // and then shuts its side down
    jint expected;
    int at_least_ms;  // the receive lasts at least this long
    bool at_once;     // and ends well before any long wait would
};

class RealReceive : public Transfer, public ::testing::WithParamInterface<RealWait> {};

// The wait ends when the socket turns readable, else after its timeout, and
// does not bound the receive: without MSG_DONTWAIT it blocks on afterwards.
// EAGAIN is no error to report: the result alone says that nothing came.
TEST_P(RealReceive, WaitsAsLongAsItMustAndNoLonger) {
    const RealWait& wait = GetParam();
    if (wait.send_after_ms < 0 && !wait.sent.empty()) {
        ASSERT_EQ(write(far_, wait.sent.data(), wait.sent.size()), static_cast<ssize_t>(wait.sent.size()));
    }
    // The shutdown comes before the receive starts, so the end of the stream is already there when
    // the wait begins.
    if (wait.end_of_stream) {
        ASSERT_EQ(shutdown(far_, SHUT_WR), 0);
    }
    std::thread peer;
    if (wait.send_after_ms >= 0) {
        // The thread uses `wait` and far_ by reference and must be joined before the test returns.
        // It calls write, which is not wrapped, so it does not touch the hooks or the log.
        peer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait.send_after_ms));
            EXPECT_EQ(write(far_, wait.sent.data(), wait.sent.size()), static_cast<ssize_t>(wait.sent.size()));
        });
    }
    jbyteArray buffer = harness::byte_array(Bytes(10, 0x5A));
    const auto start = std::chrono::steady_clock::now();
    const jint result = receive(harness::jni(), near_, buffer, 0, 10, wait.flags, wait.timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined ahead of the checks: destroying a thread that is still joinable ends the process, so
    // no fatal assertion may stand between its start and this point.
    if (peer.joinable()) {
        peer.join();
    }

    EXPECT_EQ(result, wait.expected);
    EXPECT_FALSE(take_exception().pending);
    EXPECT_GE(took, std::chrono::milliseconds(wait.at_least_ms)) << "ended before its time";
    // Five seconds is half of the long wait, which leaves a slow machine plenty of room and still
    // catches a wait that ran its full time.
    if (wait.at_once) {
        EXPECT_LT(took, std::chrono::seconds(5)) << "waited although the socket was readable";
    }
    Bytes expected(10, 0x5A);
    // A result of -1 counts as 0 and copies nothing, so the array must still be all 0x5A. A result
    // of 3 with "abc" expects those three bytes and then seven of 0x5A.
    std::copy(wait.sent.begin(), wait.sent.begin() + std::max(result, 0), expected.begin());
    EXPECT_EQ(harness::bytes_of(buffer), expected);
    // After a shutdown the peer can no longer write. Otherwise one more byte must arrive alone: a
    // result above 1 would mean that earlier bytes were left queued.
    if (!wait.end_of_stream) {
        ASSERT_EQ(write(far_, "+", 1), 1);
        EXPECT_EQ(receive(harness::jni(), near_, buffer, 0, 10, 0, 0), 1) << "the socket does not work on";
    }
}

// In microseconds, like the timeouts of the receive.
constexpr jint ten_seconds = 10000000;

// The lower bounds stay a little under the expected time. In the last row the wait expires after
// 100 ms, the receive without MSG_DONTWAIT blocks on, and the byte sent at 500 ms ends it, so at
// least 450 ms must pass. INT32_MAX microseconds is about 36 minutes, so that row would hang
// visibly if queued bytes did not end the wait.
INSTANTIATE_TEST_SUITE_P(
    Waits, RealReceive,
    ::testing::Values(
        RealWait{"NoWaitWithNothingQueued", MSG_DONTWAIT, 0, "", -1, false, -1, 0, true},
        RealWait{"NegativeWaitWithNothingQueued", MSG_DONTWAIT, -5, "", -1, false, -1, 0, true},
        RealWait{"WaitExpiresWithNothingQueued", MSG_DONTWAIT, 100000, "", -1, false, -1, 100, false},
        // The whole timeout stands in tv_usec, beyond a second.
        RealWait{"TwoAndAHalfSecondWaitExpires", MSG_DONTWAIT, 2500000, "", -1, false, -1, 2500, false},
        RealWait{"QueuedBytesEndALongWaitAtOnce", 0, ten_seconds, "abc", -1, false, 3, 0, true},
        RealWait{"EndOfStreamEndsALongWaitAtOnce", 0, ten_seconds, "", -1, true, 0, 0, true},
        RealWait{"TheLongestWaitWithBytesQueued", MSG_DONTWAIT, INT32_MAX, "a", -1, false, 1, 0, true},
        RealWait{"BytesArrivingEndTheWait", MSG_DONTWAIT, ten_seconds, "de", 200, false, 2, 150, true},
        RealWait{"AnExpiredWaitIsFollowedByABlockingReceive", 0, 100000, "f", 500, false, 1, 450, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The second peek starts again at the first byte and returns all 5, although the first peek had
// already shown 2 of them.
TEST_F(Transfer, PeekLeavesTheBytesQueued) {
    ASSERT_EQ(write(far_, "hello", 5), 5);
    jbyteArray buffer = harness::byte_array(Bytes(8, 0));
    EXPECT_EQ(receive(harness::jni(), near_, buffer, 0, 2, MSG_PEEK, 0), 2);
    EXPECT_EQ(receive(harness::jni(), near_, buffer, 0, 8, MSG_PEEK | MSG_DONTWAIT, 100000), 5);
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0}));
    jbyteArray taken = harness::byte_array(Bytes(8, 0));
    EXPECT_EQ(receive(harness::jni(), near_, taken, 0, 8, 0, 0), 5);
    EXPECT_EQ(harness::bytes_of(taken), harness::bytes_of(buffer));
    // The real receive emptied the queue, so this finds nothing; MSG_DONTWAIT keeps it from
    // blocking.
    EXPECT_EQ(receive(harness::jni(), near_, taken, 0, 1, MSG_PEEK | MSG_DONTWAIT, 0), -1) << "bytes left queued";
    EXPECT_FALSE(take_exception().pending);
}

// The first receive takes bytes 1 and 2 into indexes 3 and 4. The second has room for 7 but finds
// only 3, 4 and 5, writes them at indexes 0 to 2 and must leave the rest alone.
TEST_F(Transfer, ReceiveFillsOnlyItsRegionAndLeavesTheRestQueued) {
    ASSERT_EQ(write(far_, "\1\2\3\4\5", 5), 5);
    jbyteArray buffer = harness::byte_array(Bytes(7, 9));
    EXPECT_EQ(receive(harness::jni(), near_, buffer, 3, 2, 0, 0), 2);
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{9, 9, 9, 1, 2, 9, 9}));
    EXPECT_EQ(receive(harness::jni(), near_, buffer, 0, 7, 0, 100000), 3);
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{3, 4, 5, 1, 2, 9, 9}));
    EXPECT_FALSE(take_exception().pending);
}

// Covers both ways to reach EAGAIN: at once with timeout 0, and after a wait of 1000 microseconds
// that expires.
TEST_F(Transfer, ReceiveWouldBlockGivesMinusOneAndNoException) {
    for (const jint timeout : {0, 1000}) {
        SCOPED_TRACE(timeout);
        jbyteArray buffer = harness::byte_array(Bytes(4, 7));
        EXPECT_EQ(receive(harness::jni(), near_, buffer, 0, 4, MSG_DONTWAIT, timeout), -1);
        EXPECT_FALSE(take_exception().pending);
        EXPECT_EQ(harness::bytes_of(buffer), Bytes(4, 7));
    }
}

TEST_F(Transfer, ReceiveWithoutElementsMakesNoSystemCall) {
    for (const bool null_buffer : {true, false}) {
        SCOPED_TRACE(null_buffer ? "null buffer" : "GetByteArrayElements fails");
        // Each round checks the whole log, so the entries of the round before must go.
        harness::reset();
        JniSpy spy(harness::jni());
        // The failure is armed for the null buffer too. Since that round expects a
        // NullPointerException and not the injected OutOfMemoryError, the null check has to come
        // before the elements are asked for.
        spy.fail("GetByteArrayElements");
        jbyteArray buffer = null_buffer ? nullptr : harness::byte_array(Bytes(4, 0));
        EXPECT_EQ(receive(spy.env(), near_, buffer, 0, 4, 0, 1000), -1);
        const harness::Thrown thrown = take_exception();
        EXPECT_EQ(thrown.type, null_buffer ? "java.lang.NullPointerException" : "java.lang.OutOfMemoryError");
        // With no elements obtained there is nothing to release, so a release counts as an error
        // here just like a system call.
        EXPECT_EQ(only(events(), {"select", "ppoll", "recv", "ReleaseByteArrayElements"}), Strings{});
        EXPECT_TRUE(spy.forbidden_calls.empty());
    }
}

// select's read set names descriptors below 1024 only; above, the wait must
// use a call that can name any descriptor and still last the timeout.
class HighDescriptor : public Transfer {
protected:
    void SetUp() override {
        Transfer::SetUp();
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        // The soft limit is raised only where the hard limit permits it, and it stays raised for
        // the rest of the process. If it cannot be raised, fcntl fails below and the test is
        // skipped.
        if (limit.rlim_cur < 1600 && limit.rlim_max >= 1600) {
            limit.rlim_cur = 1600;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The lowest free number from 1500 on; dup2 could close one in use.
        high_ = fcntl(near_, F_DUPFD, 1500);
        // A failed fcntl gives -1. A descriptor that was opened is a duplicate of near_, so far_
        // is still its peer.
        if (high_ < 1500) {
            GTEST_SKIP() << "cannot open a descriptor above 1500";
        }
    }
    void TearDown() override {
        // TearDown also runs after a skip, when high_ holds no open descriptor.
        if (high_ >= 1500) {
            __real_close(high_);
        }
        Transfer::TearDown();
    }

    int high_ = -1;
};

TEST_F(HighDescriptor, WaitsWithPpollForTheWholeTimeout) {
    pollfd watched{};
    nfds_t count = 0;
    timespec wait{};
    bool had_mask = true;
    // Copies the entry, the timeout and whether a mask came, because the pointers are good only
    // during the call.
    hooks().ppoll = [&](pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
        watched = fds[0];
        count = n;
        wait = *timeout;
        had_mask = mask != nullptr;
        return 0;
    };
    jbyteArray buffer = harness::byte_array(Bytes(4, 0));
    EXPECT_EQ(receive(harness::jni(), high_, buffer, 0, 4, MSG_DONTWAIT, 2500000), -1);
    EXPECT_FALSE(take_exception().pending);
    // The real JNIEnv is used here, so no array calls are in the log. 11 is EAGAIN: the error path
    // runs, yet no exception may follow.
    EXPECT_EQ(only(events(), order_calls), (Strings{"ppoll", "recv", "handleerrno errno=11"}));
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(watched.fd, high_);
    EXPECT_EQ(watched.events, POLLIN);
    // tv_nsec must stay below one billion, so the timeout is split here, unlike the one for
    // select: 2500000 microseconds become 2 seconds and 500000000 nanoseconds.
    EXPECT_EQ(wait.tv_sec, 2);
    EXPECT_EQ(wait.tv_nsec, 500000000);
    // A null mask leaves the thread's signal mask as it is during the wait.
    EXPECT_FALSE(had_mask);
}

// No hook is set, so the real ppoll has to notice bytes that reach the socket 200 ms into a
// ten-second wait.
TEST_F(HighDescriptor, BytesArrivingEndTheWait) {
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(write(far_, "uv", 2), 2);
    });
    jbyteArray buffer = harness::byte_array(Bytes(4, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(harness::jni(), high_, buffer, 0, 4, MSG_DONTWAIT, 10000000), 2);
    const auto took = std::chrono::steady_clock::now() - start;
    peer.join();
    EXPECT_FALSE(take_exception().pending);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the wait outlasted the bytes";
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{'u', 'v', 0, 0}));
}

TEST_F(HighDescriptor, RealWaitExpiresThenReceivesQueuedBytesAtOnce) {
    jbyteArray buffer = harness::byte_array(Bytes(4, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(harness::jni(), high_, buffer, 0, 4, MSG_DONTWAIT, 100000), -1);
    const auto waited_for = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(take_exception().pending);
    // 5 ms under the 100 ms timeout, to allow for rounding in the clocks.
    EXPECT_GE(waited_for, std::chrono::milliseconds(95)) << "the wait did not last its timeout";

    ASSERT_EQ(write(far_, "xyz", 3), 3);
    EXPECT_EQ(receive(harness::jni(), high_, buffer, 1, 3, MSG_DONTWAIT, 100000), 3);
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{0, 'x', 'y', 'z'}));
    // Neither receive may touch select, whose fd_set has no room for a descriptor this high.
    EXPECT_EQ(only(events(), {"select"}), Strings{});
}

// A send has no wait and so just one order: the elements are released first and the error path
// runs after, with the errno that send left.
TEST_F(Transfer, SendReleasesBeforeTheErrorPathAndKeepsErrno) {
    const void* source = nullptr;
    size_t length_seen = 0;
    int flags_seen = -1;
    hooks().send = [&](int fd, const void* data, size_t length, int flags) {
        EXPECT_EQ(fd, near_);
        source = data;
        length_seen = length;
        flags_seen = flags;
        return static_cast<ssize_t>(harness::fail_with(EPIPE));
    };
    JniSpy spy(harness::jni());
    // If the errno were not kept across the release, the log would show EXDEV's number instead of
    // 32, which is EPIPE.
    spy.after_release = [] { errno = EXDEV; };
    jbyteArray buffer = harness::byte_array(Bytes{1, 2, 3, 4, 5, 6, 7, 8});

    EXPECT_EQ(send_region(spy.env(), near_, buffer, 2, 3), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EPIPE));
    EXPECT_EQ(only(events(), order_calls),
              (Strings{"GetByteArrayElements", "send", "ReleaseByteArrayElements(0)", "handleerrno errno=32"}));
    EXPECT_EQ(harness::calls_after_throw(), Strings{});
    ASSERT_EQ(spy.gets.size(), 1U);
    // The send must read straight from the array elements, moved on by the offset of 2, and not
    // from a copy.
    EXPECT_EQ(source, spy.gets[0].elements + 2);
    EXPECT_EQ(length_seen, 3U);
    EXPECT_EQ(flags_seen, 0);
    ASSERT_EQ(spy.releases.size(), 1U);
    // The release must get the pointer that the get returned, without the offset added.
    EXPECT_EQ(spy.releases[0].elements, spy.gets[0].elements);
    EXPECT_TRUE(spy.forbidden_calls.empty());
}

TEST_F(Transfer, SendSendsTheRegionAndReturnsItsCount) {
    jbyteArray buffer = harness::byte_array(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    harness::HeapWatch heap;
    heap.install();
    EXPECT_EQ(send_region(harness::jni(), near_, buffer, 2, 3), 3);
    EXPECT_EQ(heap.allocations, 0) << "the send took memory from the heap";
    // An offset equal to the array's length is valid when the length is 0, and the result is then
    // 0 without an exception.
    EXPECT_EQ(send_region(harness::jni(), near_, buffer, 8, 0), 0);
    EXPECT_FALSE(take_exception().pending);
    std::uint8_t got[8] = {};
    // There is room for 8 bytes but only 3 arrive, so neither the bytes around the region nor the
    // empty send added any.
    EXPECT_EQ(recv(far_, got, sizeof got, MSG_DONTWAIT), 3);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{3, 4, 5}));
    EXPECT_EQ(harness::bytes_of(buffer), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// As with the receive, the null buffer must be caught before the elements are asked for, and a
// failed get must be followed by neither a send nor a release.
TEST_F(Transfer, SendWithoutElementsMakesNoSystemCall) {
    for (const bool null_buffer : {true, false}) {
        SCOPED_TRACE(null_buffer ? "null buffer" : "GetByteArrayElements fails");
        harness::reset();
        JniSpy spy(harness::jni());
        spy.fail("GetByteArrayElements");
        jbyteArray buffer = null_buffer ? nullptr : harness::byte_array(Bytes(4, 0));
        EXPECT_EQ(send_region(spy.env(), near_, buffer, 0, 4), -1);
        const harness::Thrown thrown = take_exception();
        EXPECT_EQ(thrown.type, null_buffer ? "java.lang.NullPointerException" : "java.lang.OutOfMemoryError");
        EXPECT_EQ(only(events(), {"send", "ReleaseByteArrayElements"}), Strings{});
        EXPECT_TRUE(spy.forbidden_calls.empty());
    }
}

}  // namespace
