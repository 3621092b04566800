// The error path and the exception builder: what is pending afterwards, the
// local references they leave, and how they end when a JNI step fails.
#include "entry_points.h"
#include "jni_spy.h"
#include "jvm.h"
#include "syscalls.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using harness::JniSpy;
using harness::JvmTest;
using harness::take_exception;

using ErrorPath = JvmTest;

TEST_F(ErrorPath, ReportsErrnoAndItsStrerrorTextExactly) {
    for (const harness::ErrorText& expected : harness::error_texts()) {
        SCOPED_TRACE(expected.error);
        JniSpy spy(harness::jni());
        errno = expected.error;
        handleerrno(spy.env());
        EXPECT_TRUE(harness::is_unix_io_exception(take_exception(), expected.error, expected.text));
        EXPECT_STREQ(std::strerror(expected.error), expected.text);
        EXPECT_EQ(spy.local_refs_made, spy.local_refs_deleted);
        EXPECT_TRUE(spy.forbidden_calls.empty());
    }
}

TEST_F(ErrorPath, ZeroAndEagainLeaveNothingPendingAndMakeNoJniCall) {
    for (const int error : {0, EAGAIN, EWOULDBLOCK}) {
        SCOPED_TRACE(error);
        JniSpy spy(harness::jni());
        errno = error;
        handleerrno(spy.env());
        EXPECT_FALSE(take_exception().pending);
        EXPECT_TRUE(spy.calls.empty());
    }
}

TEST_F(ErrorPath, ThrowCalledDirectlyFiltersNothing) {
    const harness::ErrorText direct[] = {{0, "Success"}, {EAGAIN, "Resource temporarily unavailable"},
                                {-1, "anything at all"}, {EPIPE, ""}};
    for (const harness::ErrorText& expected : direct) {
        SCOPED_TRACE(expected.error);
        throw_exception(harness::jni(), expected.error, expected.text);
        EXPECT_TRUE(harness::is_unix_io_exception(take_exception(), expected.error, expected.text));
    }
}

TEST_F(ErrorPath, ManyThrowsInOneFrameLeaveNoLocalReference) {
    JniSpy spy(harness::jni());
    for (int i = 0; i < 5000; ++i) {
        throw_exception(spy.env(), EBADF, "Bad file descriptor");
        harness::jni()->ExceptionClear();
    }
    EXPECT_EQ(spy.local_refs_made, 3 * 5000);
    EXPECT_EQ(spy.local_refs_deleted, spy.local_refs_made);
    EXPECT_TRUE(spy.forbidden_calls.empty());
}

TEST_F(ErrorPath, ManyThrowsFitInASmallLocalFrame) {
    // The VM frees a frame's references only at its pop; a leak of even one
    // reference per throw outgrows the frame's capacity of 4, which the
    // -Xcheck:jni run of this test (native_errors_checked) fails on.
    JNIEnv* env = harness::jni();
    ASSERT_EQ(env->PushLocalFrame(4), 0);
    for (int i = 0; i < 20000; ++i) {
        throw_exception(env, ENOENT, "No such file or directory");
        env->ExceptionClear();
    }
    EXPECT_EQ(env->EnsureLocalCapacity(4), 0);
    env->PopLocalFrame(nullptr);
}

// Each step of the builder can fail the way the VM fails it: null, with an
// error of its own pending. The builder must stop there.
class FailingStep : public JvmTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailingStep, StopsWithTheVmsExceptionPendingAndNoForbiddenCall) {
    const std::string step = GetParam();
    JniSpy spy(harness::jni());
    spy.fail(step);
    errno = ECONNREFUSED;
    handleerrno(spy.env());

    const harness::Thrown thrown = take_exception();
    EXPECT_EQ(thrown.type, "java.lang.OutOfMemoryError");
    EXPECT_EQ(thrown.message, "injected: " + step);
    EXPECT_TRUE(spy.forbidden_calls.empty()) << spy.forbidden_calls.front();
    EXPECT_EQ(spy.local_refs_made, spy.local_refs_deleted);
    // After the failing step only deletions of what was made.
    bool after = false;
    for (const std::string& call : spy.calls) {
        if (after) {
            EXPECT_EQ(call, "DeleteLocalRef") << "after the failed " << step;
        }
        after = after || call == step;
    }
    EXPECT_TRUE(after) << step << " was never called";
}

INSTANTIATE_TEST_SUITE_P(EachStep, FailingStep,
                         ::testing::Values("NewStringUTF", "FindClass", "GetMethodID", "NewObject"));

TEST_F(ErrorPath, AnExceptionPendingOnEntryIsKept) {
    JNIEnv* env = harness::jni();
    jclass earlier = env->FindClass("java/lang/IllegalStateException");
    env->ThrowNew(earlier, "the earlier cause");
    JniSpy spy(env);
    errno = EBADF;
    handleerrno(spy.env());
    throw_exception(spy.env(), EPIPE, "Broken pipe");

    const harness::Thrown thrown = take_exception();
    EXPECT_EQ(thrown.type, "java.lang.IllegalStateException");
    EXPECT_EQ(thrown.message, "the earlier cause");
    EXPECT_TRUE(spy.forbidden_calls.empty()) << spy.forbidden_calls.front();
    EXPECT_EQ(spy.local_refs_made, spy.local_refs_deleted);
}

}  // namespace
