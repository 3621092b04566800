// The gathered send, observed exactly: the send limit is what the wrapped
// getsockopt reports, and the wrapped sendmsg records each call's vectors and
// may take fewer bytes than offered or fail.
#include "entry_points.h"
#include "jni_spy.h"
#include "jvm.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using harness::events;
using harness::hooks;
using harness::is_unix_io_exception;
using harness::JniSpy;
using harness::JvmTest;
using harness::take_exception;
using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::size_t>;

// Negative, so it cannot be confused with 0, which stands for a real element of zero length.
constexpr int no_element = -1;  // a null element in a list of lengths

// What the fake kernel saw and how it answers.
struct FakeKernel {
    std::optional<int> send_limit;  // empty: the query fails
    std::size_t take_at_most = SIZE_MAX;  // bytes per sendmsg
    // Counts every sendmsg, including those that only finish a batch taken in part, so 2 can mean
    // the second piece of the first batch.
    int fail_call = 0;            // 1-based sendmsg call that fails, 0 for none
    int fail_errno = EPIPE;

    // A call that is made to fail is listed too, because its lengths are recorded before the
    // failure is decided.
    std::vector<Lengths> calls;   // each sendmsg's vector lengths
    Bytes stream;                 // the bytes taken, in order
    int queries = 0;

    // The installed hooks hold this object's address, so it must not be copied, and the destructor
    // has to take them off before the object goes away.
    FakeKernel() = default;
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;
    ~FakeKernel() {
        hooks().getsockopt = nullptr;
        hooks().sendmsg = nullptr;
    }

    // The hooks read the fields when they are called, so the limit and the failure may be set
    // before or after this. It must run before the send, or the calls go past this object.
    void install() {
        hooks().getsockopt = [this](int, int level, int name, void* value, socklen_t* length) {
            ++queries;
            EXPECT_EQ(level, SOL_SOCKET);
            EXPECT_EQ(name, SO_SNDBUF);
            // The library passes a 64-bit limit that already holds 1. A failed query leaves that 1
            // in place, and it becomes the limit, as the row FailedQueryLeavesALimitOfOne expects.
            EXPECT_EQ(*length, 8U);
            std::uint64_t before = 0;
            std::memcpy(&before, value, sizeof before);
            EXPECT_EQ(before, 1U);
            if (!send_limit) {
                return harness::fail_with(ENOTSOCK);
            }
            // Only four of the eight bytes are written. On a little-endian machine 60 written over
            // the initial 1 reads back as 60, because the upper half was zero beforehand; garbage
            // there would make the limit enormous.
            const std::int32_t reported = *send_limit;  // Linux writes an int
            std::memcpy(value, &reported, sizeof reported);
            *length = sizeof reported;
            return 0;
        };
        hooks().sendmsg = [this](int, const msghdr* message, int flags) -> ssize_t {
            EXPECT_EQ(flags, 0);
            EXPECT_EQ(message->msg_name, nullptr);
            EXPECT_EQ(message->msg_namelen, 0U);
            EXPECT_EQ(message->msg_control, nullptr);
            EXPECT_EQ(message->msg_controllen, 0U);
            EXPECT_EQ(message->msg_flags, 0);
            Lengths lengths;
            for (std::size_t k = 0; k < message->msg_iovlen; ++k) {
                lengths.push_back(message->msg_iov[k].iov_len);
            }
            calls.push_back(lengths);
            // A failing call takes nothing, so the stream keeps only what earlier calls accepted.
            if (static_cast<int>(calls.size()) == fail_call) {
                return harness::fail_with(fail_errno);
            }
            // Bytes are taken across vectors until the allowance is used up. With 7 allowed and
            // vectors of 10 and 20, the first gives 7 and the loop stops; with 30 allowed both are
            // taken whole. A message without vectors returns 0.
            std::size_t taken = 0;
            for (std::size_t k = 0; k < message->msg_iovlen && taken < take_at_most; ++k) {
                const auto* bytes = static_cast<const std::uint8_t*>(message->msg_iov[k].iov_base);
                const std::size_t part = std::min(message->msg_iov[k].iov_len, take_at_most - taken);
                stream.insert(stream.end(), bytes, bytes + part);
                taken += part;
            }
            return static_cast<ssize_t>(taken);
        };
    }
};

// Element k holds bytes that tell it and its position apart.
Bytes content(std::size_t element, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The sum wraps at 256. Element 0 begins 1, 8, 15 and element 1 begins 32, 39, 46, so
        // swapped elements or a resend from the wrong offset show up in the stream.
        bytes[i] = static_cast<std::uint8_t>(element * 31 + i * 7 + 1);
    }
    return bytes;
}

struct Outer {
    jobjectArray array = nullptr;
    std::vector<jbyteArray> elements;
    Bytes all;  // the bytes of the elements before the first null
};

// Builds the Java array and, beside it, the bytes the send should deliver. For {10, no_element,
// 20} the array has three slots with the middle one null, while the expected bytes are the first
// ten only.
Outer outer_of(const std::vector<int>& lengths) {
    JNIEnv* env = harness::jni();
    // Room for the elements' references here; the library's own go beyond it.
    EXPECT_EQ(env->EnsureLocalCapacity(static_cast<jint>(lengths.size()) + 64), 0);
    Outer outer;
    jclass byte_array_class = env->FindClass("[B");
    // The slots start out null, so a null element needs no store below.
    outer.array = env->NewObjectArray(static_cast<jsize>(lengths.size()), byte_array_class, nullptr);
    bool ended = false;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        if (lengths[k] == no_element) {
            outer.elements.push_back(nullptr);
            ended = true;
            continue;
        }
        const Bytes bytes = content(k, static_cast<std::size_t>(lengths[k]));
        jbyteArray element = harness::byte_array(bytes);
        env->SetObjectArrayElement(outer.array, static_cast<jsize>(k), element);
        outer.elements.push_back(element);
        if (!ended) {
            outer.all.insert(outer.all.end(), bytes.begin(), bytes.end());
        }
    }
    return outer;
}

// The hooks ignore the descriptor, so 77 need not be open, but a FakeKernel must be installed
// first.
jint gathered_send(JNIEnv* env, jobjectArray outer) {
    return Java_orvant_unix_USOutputStream_native_1send__I_3_3B(env, nullptr, 77, outer);
}

// Every element that was taken was given back, with mode 0 and the pointer it
// was handed out with, each batch last vector first; no forbidden JNI call.
void expect_balanced(const JniSpy& spy, const std::vector<Lengths>& batches) {
    JNIEnv* env = harness::jni();
    // Both lists are indexed together below, so unequal sizes must stop here. This leaves only the
    // helper; the calling test goes on.
    ASSERT_EQ(spy.releases.size(), spy.gets.size());
    std::size_t first = 0;
    for (const Lengths& batch : batches) {
        // The batches may name more elements than were ever handed out, so n is cut to what is
        // left and the indexing stays in range.
        const std::size_t n = std::min(batch.size(), spy.gets.size() - first);
        for (std::size_t k = 0; k < n; ++k) {
            const auto& got = spy.gets[first + k];
            // With batches {10, 20} and {30}, the elements handed out as 0, 1, 2 must come back as
            // 1, 0, 2.
            const auto& released = spy.releases[first + n - 1 - k];
            EXPECT_EQ(released.elements, got.elements);
            // Two local references to one array can differ as pointers, so identity is asked of
            // the VM.
            EXPECT_TRUE(env->IsSameObject(released.array, got.array));
            EXPECT_EQ(released.mode, 0);
        }
        first += n;
    }
    EXPECT_TRUE(spy.forbidden_calls.empty()) << spy.forbidden_calls.front();
}

struct Batching {
    const char* name;
    std::vector<int> lengths;
    std::optional<int> send_limit;
    std::vector<Lengths> expected_calls;
    // The byte count of the last batch alone, not of the whole list: {10, 20, 30} with a limit of
    // 59 sends 60 bytes and returns 30.
    jint expected_result;
};

// Parentheses matter in both helpers: they give n elements of 1, where braces would give the two
// elements n and 1.
Lengths ones(std::size_t n) { return Lengths(n, 1); }
std::vector<int> many_ones(std::size_t n) { return std::vector<int>(n, 1); }

class GatheredSend : public JvmTest, public ::testing::WithParamInterface<Batching> {};

TEST_P(GatheredSend, CutsBatchesByTheSendLimitAndByVectorCount) {
    const Batching& batching = GetParam();
    FakeKernel kernel;
    kernel.send_limit = batching.send_limit;
    kernel.install();
    // The array is built before the heap watch and the spy exist, so its own JNI calls and
    // allocations are not counted as the send's.
    const Outer outer = outer_of(batching.lengths);
    harness::HeapWatch heap;
    heap.install();
    JniSpy spy(harness::jni());

    EXPECT_EQ(gathered_send(spy.env(), outer.array), batching.expected_result);
    // One array of vectors and one of references, made even when the outer array is empty.
    EXPECT_EQ(heap.allocations, 2);
    EXPECT_TRUE(heap.live.empty()) << "a scratch array was not freed";
    EXPECT_FALSE(take_exception().pending);
    // The limit is asked once per send, however many batches follow.
    EXPECT_EQ(kernel.queries, 1);
    EXPECT_EQ(kernel.calls, batching.expected_calls);
    EXPECT_EQ(kernel.stream, outer.all);
    expect_balanced(spy, batching.expected_calls);
    // Elements are taken in order, never past the first null.
    std::size_t taken = 0;
    for (const std::string& call : spy.calls) {
        taken += call.rfind("GetObjectArrayElement", 0) == 0 ? 1 : 0;
    }
    std::size_t reachable = 0;
    while (reachable < batching.lengths.size() && batching.lengths[reachable] != no_element) {
        ++reachable;
    }
    // The null that ends the list has to be fetched to be seen, hence the one more: {10,
    // no_element, 20} fetches 2. Without a null the length caps it, so three elements give 3.
    EXPECT_EQ(taken, std::min(reachable + 1, batching.lengths.size()));
}

// An element that would push the sum over the limit starts a new batch, and reaching the limit
// exactly still fits, as does a zero-length element after it. An element longer than the limit
// goes alone once the batch before it is sent, even if that batch is empty, hence the leading {}
// for {100, 5}. The limit of 1 << 20 keeps byte counts out of the rows that test the cap of 1024
// vectors.
INSTANTIATE_TEST_SUITE_P(
    Lists, GatheredSend,
    ::testing::Values(
        Batching{"AllThreeFitSixty", {10, 20, 30}, 60, {{10, 20, 30}}, 60},
        Batching{"FiftyNineSplitsOffTheLast", {10, 20, 30}, 59, {{10, 20}, {30}}, 30},
        Batching{"ExactlyTheLimitTakesAZeroLengthElement", {30, 30, 0, 1}, 60, {{30, 30, 0}, {1}}, 1},
        Batching{"LongerThanTheLimitFirst", {100, 5}, 60, {{}, {100}, {5}}, 5},
        Batching{"LongerThanTheLimitInTheMiddle", {10, 100, 0, 5}, 60, {{10}, {100}, {0, 5}}, 5},
        Batching{"LongerThanTheLimitLast", {10, 100}, 60, {{10}, {100}}, 100},
        Batching{"Exactly1024Vectors", many_ones(1024), 1 << 20, {ones(1024)}, 1024},
        Batching{"1025Vectors", many_ones(1025), 1 << 20, {ones(1024), ones(1)}, 1},
        Batching{"2050Vectors", many_ones(2050), 1 << 20, {ones(1024), ones(1024), ones(2)}, 2},
        Batching{"NullElementEndsTheList", {10, no_element, 20}, 60, {{10}}, 10},
        Batching{"NullFirstElement", {no_element, 20}, 60, {{}}, 0},
        Batching{"EmptyOuterArray", {}, 60, {{}}, 0},
        Batching{"FailedQueryLeavesALimitOfOne", {1, 0, 0, 1, 5}, std::nullopt, {{1, 0, 0}, {1}, {5}}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The null is reported before the limit is even queried.
TEST_F(JvmTest, NullOuterArrayMakesNoSystemCall) {
    FakeKernel kernel;
    kernel.send_limit = 60;
    kernel.install();
    JniSpy spy(harness::jni());
    EXPECT_EQ(gathered_send(spy.env(), nullptr), -1);
    const harness::Thrown thrown = take_exception();
    EXPECT_EQ(thrown.type, "java.lang.NullPointerException");
    EXPECT_EQ(kernel.queries, 0);
    EXPECT_TRUE(kernel.calls.empty());
}

struct FailingFlush {
    const char* name;
    int fail_call;
    std::vector<Lengths> expected_calls;
    // Fetches from the outer array. The first flush has 3, not 2, because the third element's
    // length must be known before it is found not to fit.
    std::size_t elements_taken;
};

class FailedFlush : public JvmTest, public ::testing::WithParamInterface<FailingFlush> {};

// After the failed sendmsg: its batch given back, the error path, then no JNI
// call but releases, and no later element taken.
TEST_P(FailedFlush, EndsTheCallWithItsErrno) {
    const FailingFlush& failing = GetParam();
    FakeKernel kernel;
    // A limit of 25 cuts the list into {10, 10}, {20, 5} and {30}: 20 more would make 40, while 20
    // and 5 fit exactly.
    kernel.send_limit = 25;
    kernel.fail_call = failing.fail_call;
    kernel.install();
    const Outer outer = outer_of({10, 10, 20, 5, 30});
    harness::HeapWatch heap;
    heap.install();
    JniSpy spy(harness::jni());
    // Each release overwrites errno, so the send must keep sendmsg's value across the releases;
    // otherwise the exception would carry EXDEV instead of EPIPE.
    spy.after_release = [] { errno = EXDEV; };

    EXPECT_EQ(gathered_send(spy.env(), outer.array), -1);
    EXPECT_TRUE(heap.live.empty()) << "a scratch array was not freed";
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EPIPE));
    EXPECT_EQ(kernel.calls, failing.expected_calls);
    expect_balanced(spy, failing.expected_calls);
    std::size_t taken = 0;
    for (const std::string& event : events()) {
        taken += event.rfind("GetObjectArrayElement", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(taken, failing.elements_taken);
    EXPECT_EQ(harness::calls_after_throw(), std::vector<std::string>{});
    // The error path came after the batch's releases and saw sendmsg's errno.
    EXPECT_NE(std::find(events().begin(), events().end(), "handleerrno errno=32"), events().end());
}

INSTANTIATE_TEST_SUITE_P(
    Batches, FailedFlush,
    ::testing::Values(FailingFlush{"FirstFlush", 1, {{10, 10}}, 3},
                      FailingFlush{"SecondFlush", 2, {{10, 10}, {20, 5}}, 5},
                      FailingFlush{"FinalSend", 3, {{10, 10}, {20, 5}, {30}}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The throw sequence is part of the error path; after it only releases.
TEST_F(JvmTest, NoJniCallButReleasesAfterTheErrorPath) {
    FakeKernel kernel;
    // All three elements fit in one batch, so the failing call is also the only one.
    kernel.send_limit = 60;
    kernel.fail_call = 1;
    kernel.install();
    const Outer outer = outer_of({10, 20, 30});
    JniSpy spy(harness::jni());
    EXPECT_EQ(gathered_send(spy.env(), outer.array), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EPIPE));
    // Without a recorded Throw the empty list expected below would prove nothing.
    ASSERT_NE(std::find(events().begin(), events().end(), "Throw"), events().end());
    EXPECT_EQ(harness::calls_after_throw(), std::vector<std::string>{});
}

TEST_F(JvmTest, ElementsThatCannotBeHadEndTheCallWithTheVmsException) {
    FakeKernel kernel;
    kernel.send_limit = 60;
    kernel.install();
    const Outer outer = outer_of({10, 20, 30});
    harness::HeapWatch heap;
    heap.install();
    JniSpy spy(harness::jni());
    // The second element fails while the first is already held. That one must be given back, and
    // nothing may be sent, since the batch is still incomplete.
    spy.fail("GetByteArrayElements", 2);
    EXPECT_EQ(gathered_send(spy.env(), outer.array), -1);
    EXPECT_TRUE(heap.live.empty()) << "a scratch array was not freed";
    const harness::Thrown thrown = take_exception();
    EXPECT_EQ(thrown.type, "java.lang.OutOfMemoryError");
    EXPECT_TRUE(kernel.calls.empty());
    EXPECT_EQ(spy.gets.size(), 1U);
    EXPECT_EQ(spy.releases.size(), 1U);
    EXPECT_TRUE(spy.forbidden_calls.empty()) << spy.forbidden_calls.front();
}

TEST_F(JvmTest, ScratchArraysThatCannotBeHadEndWithOutOfMemory) {
    // Both sizes follow from the three elements of the list below, so they must change with it.
    // They differ, so each pass refuses exactly one of the two arrays.
    for (const size_t refused : {3 * sizeof(iovec), 3 * sizeof(jobject)}) {
        SCOPED_TRACE(refused);
        harness::reset();
        FakeKernel kernel;
        kernel.send_limit = 60;
        kernel.install();
        const Outer outer = outer_of({10, 20, 30});
        harness::HeapWatch heap;
        heap.refused_sizes = {refused};
        heap.install();
        JniSpy spy(harness::jni());
        EXPECT_EQ(gathered_send(spy.env(), outer.array), -1);
        // The hooks come off before the checks, so that allocations made while checking do not
        // disturb the counts.
        hooks().malloc = nullptr;
        hooks().free = nullptr;
        EXPECT_EQ(heap.refused, 1);
        EXPECT_TRUE(heap.live.empty()) << "the other scratch array was not freed";
        const harness::Thrown thrown = take_exception();
        EXPECT_EQ(thrown.type, "java.lang.OutOfMemoryError");
        EXPECT_EQ(thrown.message, "no memory for a gathered send");
        EXPECT_TRUE(kernel.calls.empty());
        EXPECT_TRUE(spy.gets.empty());
    }
}

struct Partial {
    const char* name;
    std::vector<int> lengths;
    int send_limit;
    std::size_t take_at_most;
    jint expected_result;
};

class PartialBatch : public JvmTest, public ::testing::WithParamInterface<Partial> {};

// A batch that sendmsg takes only in part is finished before the next batch,
// so the stream has every byte in order; the result is the final batch's.
TEST_P(PartialBatch, IsFinishedBeforeTheNextBatch) {
    // With 7 bytes per call and a limit of 59, the batch {10, 20} goes out as 7, 7, 7, 7, 2 and
    // {30} the same way. The result is 30, the whole final batch, not the 2 of the last sendmsg.
    const Partial& partial = GetParam();
    FakeKernel kernel;
    kernel.send_limit = partial.send_limit;
    kernel.take_at_most = partial.take_at_most;
    kernel.install();
    const Outer outer = outer_of(partial.lengths);
    JniSpy spy(harness::jni());

    EXPECT_EQ(gathered_send(spy.env(), outer.array), partial.expected_result);
    EXPECT_FALSE(take_exception().pending);
    EXPECT_EQ(kernel.stream, outer.all);
    // Each pointer given back exactly as it was handed out, however far
    // into its vector the shortfall fell.
    std::vector<jbyte*> handed_out;
    std::vector<jbyte*> given_back;
    for (const auto& got : spy.gets) {
        handed_out.push_back(got.elements);
    }
    for (const auto& released : spy.releases) {
        given_back.push_back(released.elements);
    }
    // Sorted because releases run backwards within a batch; only the pointers themselves are
    // compared here. One moved forward past the bytes already sent would not match.
    std::sort(handed_out.begin(), handed_out.end());
    std::sort(given_back.begin(), given_back.end());
    EXPECT_EQ(given_back, handed_out);
}

// The shortfall falls inside a vector, exactly between two, or beside empty ones. In the last row
// all six elements form one batch of 10 bytes, sent as 4, 4 and 2, so the resumed send has to get
// past zero-length vectors.
INSTANTIATE_TEST_SUITE_P(
    Shortfalls, PartialBatch,
    ::testing::Values(Partial{"SevenBytesAtATime", {10, 20, 30}, 59, 7, 30},
                      Partial{"StopsInsideTheFirstVector", {10, 20, 30}, 60, 3, 60},
                      Partial{"StopsAtAVectorBoundary", {10, 20, 30, 5}, 60, 30, 5},
                      Partial{"WithZeroLengthVectors", {0, 4, 0, 0, 6, 0}, 60, 4, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JvmTest, AFailureWhileFinishingABatchIsReported) {
    FakeKernel kernel;
    kernel.send_limit = 59;
    kernel.take_at_most = 7;
    // The first call takes 7 of the batch's 30 bytes and the second fails. The result is still -1
    // although bytes went out, and EINTR is not retried: only two calls are made.
    kernel.fail_call = 2;
    kernel.fail_errno = EINTR;
    kernel.install();
    const Outer outer = outer_of({10, 20, 30});
    JniSpy spy(harness::jni());
    EXPECT_EQ(gathered_send(spy.env(), outer.array), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EINTR));
    EXPECT_EQ(kernel.calls.size(), 2U);
    EXPECT_EQ(spy.releases.size(), spy.gets.size());
    EXPECT_EQ(spy.gets.size(), 2U) << "the element after the failed batch was taken";
}

// Against a real socket pair: many arrays arrive whole and in order.
TEST_F(JvmTest, ManyArraysArriveByteExactAtThePeer) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int big = 1 << 22;
    ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big), 0);
    std::vector<int> lengths;
    // 1500 elements exceed the 1024-vector cap, so at least two real sendmsg calls are needed.
    // Every 97th element is empty, and the last has 44 bytes, so the final batch's result is above
    // zero.
    for (int k = 0; k < 1500; ++k) {
        lengths.push_back(k % 97);
    }
    const Outer outer = outer_of(lengths);
    // All 70830 bytes are sent before this same thread reads any, so they must fit in the socket's
    // buffering or the send would block for good.
    const jint result =
        Java_orvant_unix_USOutputStream_native_1send__I_3_3B(harness::jni(), nullptr, pair[0], outer.array);
    EXPECT_GT(result, 0);
    EXPECT_FALSE(take_exception().pending);
    // One byte of spare room lets a surplus byte be received and spoil the comparison.
    Bytes received(outer.all.size() + 1);
    std::size_t got = 0;
    while (got < outer.all.size()) {
        // Missing bytes end the loop instead of hanging the test, and the shorter result then
        // fails the comparison.
        const ssize_t n = __real_recv(pair[1], received.data() + got, received.size() - got, MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    received.resize(got);
    EXPECT_EQ(received, outer.all);
    __real_close(pair[0]);
    __real_close(pair[1]);
}

}  // namespace
