// Creating, binding, listening, accepting and connecting: forced failures,
// the socket closed after a failure, and the address bytes the kernel gets.
#include "entry_points.h"
#include "jni_spy.h"
#include "jvm.h"
#include "syscalls.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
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

// Runs the entry point that makes a socket, binds it and listens. It gives back the listening
// descriptor, or -1 with a Java exception left pending for take_exception(). The class argument is
// null, so the native code must do without it.
jint bind_to(JNIEnv* env, jstring address, bool abstract_name) {
    return Java_orvant_unix_UnixServerSocket_native_1bind(env, nullptr, address,
                                                          abstract_name ? JNI_TRUE : JNI_FALSE);
}

// The connecting twin of bind_to, with the same arguments and the same -1 plus pending exception
// on failure. Several tests loop over `listening` and pick one of the two, which holds both entry
// points to the same rules.
jint connect_to(JNIEnv* env, jstring address, bool abstract_name) {
    return Java_orvant_unix_UnixSocket_native_1connect(env, nullptr, address, abstract_name ? JNI_TRUE : JNI_FALSE);
}

// The names that only() keeps from the event log, where JNI calls made through a JniSpy appear
// too. A kept entry can carry details after its name, as in "handleerrno errno=98", so one
// comparison covers the order of the calls and the errno reported.
const Strings socket_calls = {"socket", "bind", "listen", "connect", "accept", "close", "handleerrno"};

// Remembers the descriptor that socket() handed out and every one closed.
struct Descriptors {
    // Stays -1 until the socket hook has run, so created >= 0 shows that the library really got a
    // descriptor.
    int created = -1;
    std::vector<int> closed;

    Descriptors() = default;
    // The hooks hold the address of this object. A copy would clear them in its destructor while
    // the original still relied on them.
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    // The hooks write to members of this object, so they have to be gone before it is.
    ~Descriptors() {
        hooks().socket = nullptr;
        hooks().close = nullptr;
    }

    // Both hooks pass the call on to the kernel and only add bookkeeping, so open_descriptors()
    // still counts real descriptors.
    void watch() {
        hooks().socket = [this](int domain, int type, int protocol) {
            EXPECT_EQ(domain, AF_UNIX);
            EXPECT_EQ(type, SOCK_STREAM);
            EXPECT_EQ(protocol, 0);
            created = __real_socket(domain, type, protocol);
            return created;
        };
        hooks().close = [this](int fd) {
            closed.push_back(fd);
            const int result = __real_close(fd);
            errno = EIO;  // a close that changes errno must not change what was reported
            return result;
        };
    }
};

using Sockets = JvmTest;

TEST_F(Sockets, AcceptInterruptedIsReportedAsEintrAndNotRetried) {
    int calls = 0;
    // The hook answers in place of the kernel, so descriptor 42 need not exist. The null pointers
    // mean that the library does not ask for the peer's address.
    hooks().accept = [&](int, sockaddr* address, socklen_t* length) {
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(length, nullptr);
        ++calls;
        return harness::fail_with(EINTR);
    };
    EXPECT_EQ(Java_orvant_unix_UnixServerSocket_native_1accept(harness::jni(), nullptr, 42), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EINTR));
    // The hook fails each time it is called, so a retry on EINTR would show as a higher count or
    // as a test that does not end.
    EXPECT_EQ(calls, 1);
}

// One row for each way a call can fail. The name selects the call that is forced to fail;
// "refused" matches none of them, so there the error comes from the kernel itself. The expected
// list has handleerrno before close, because the error must be reported while errno still belongs
// to the failed call. Its numbers are the Linux values: EADDRINUSE 98, EOPNOTSUPP 95, EINTR 4,
// ECONNREFUSED 111.
struct FailedStep {
    const char* name;
    bool listening;  // bind entry point, else connect
    int error;
    Strings expected;
};

class FailedSocketStep : public JvmTest, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedSocketStep, ReportsThatCallsErrnoThenClosesTheSocket) {
    const FailedStep& step = GetParam();
    Descriptors descriptors;
    descriptors.watch();
    const std::string failing = step.name;
    // Takes any arguments, so that one lambda fits the signatures of bind, listen and connect.
    auto fail = [&](auto&&...) { return harness::fail_with(step.error); };
    if (failing == "bind") {
        hooks().bind = fail;
    } else if (failing == "listen") {
        // Here bind runs for real. An abstract name vanishes when its socket is closed, so the
        // "refused" row still finds nobody behind the same name.
        hooks().listen = fail;
    } else if (failing == "connect") {
        hooks().connect = fail;
    }
    // Compared with a second count after the call: equal numbers mean that no descriptor was left
    // open.
    const int before = harness::open_descriptors();
    JNIEnv* env = harness::jni();
    // An abstract name that nobody has bound: a real connect is refused.
    jstring name = env->NewStringUTF("tarvel-native-test-nobody");
    // The address buffer is freed between the failed call and its report;
    // a free that changes errno must not change what is reported.
    harness::HeapWatch heap;
    heap.free_clobbers_errno = true;
    heap.install();
    const jint result = step.listening ? bind_to(env, name, true) : connect_to(env, name, true);
    // Back to the plain free before the checks, so that frees made from here on no longer change
    // errno.
    hooks().free = nullptr;

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), step.error));
    EXPECT_EQ(only(events(), socket_calls), step.expected);
    // Had socket() not handed out a descriptor, the comparison of closed descriptors below would
    // mean nothing, so the test stops here.
    ASSERT_GE(descriptors.created, 0);
    // Exactly one close, and of the descriptor that was created. A second close could hit an
    // unrelated file that had since been given the same number.
    EXPECT_EQ(descriptors.closed, std::vector<int>{descriptors.created});
    EXPECT_EQ(harness::open_descriptors(), before);
    EXPECT_EQ(heap.allocations, 1);
    EXPECT_TRUE(heap.live.empty()) << "the address buffer was not freed";
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, FailedSocketStep,
    ::testing::Values(
        FailedStep{"bind", true, EADDRINUSE, {"socket", "bind", "handleerrno errno=98", "close"}},
        FailedStep{"listen", true, EOPNOTSUPP, {"socket", "bind", "listen", "handleerrno errno=95", "close"}},
        FailedStep{"connect", false, EINTR, {"socket", "connect", "handleerrno errno=4", "close"}},
        FailedStep{"refused", false, ECONNREFUSED, {"socket", "connect", "handleerrno errno=111", "close"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sockets, FailedSocketCreationReadsNoString) {
    // The socket is made before the name is read, so when socket() fails the call must end there:
    // no string is borrowed from the VM and there is nothing to close.
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "bind" : "connect");
        // Each pass needs an empty event log; otherwise the connect pass would find the "socket"
        // entry of the bind pass as well.
        harness::reset();
        hooks().socket = [](int, int, int) { return harness::fail_with(EMFILE); };
        // Made through the real environment before the spy exists, so the test's own string is
        // neither logged nor counted among the library's references.
        jstring name = harness::jni()->NewStringUTF("tarvel-native-test");
        JniSpy spy(harness::jni());
        const jint result = listening ? bind_to(spy.env(), name, true) : connect_to(spy.env(), name, true);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(is_unix_io_exception(take_exception(), EMFILE));
        EXPECT_EQ(only(events(), {"socket", "GetStringUTFChars", "bind", "connect", "close"}), Strings{"socket"});
    }
}

TEST_F(Sockets, NullOrUnreadableAddressMakesNoCallWithItAndLeaksNoSocket) {
    for (const bool listening : {true, false}) {
        for (const bool null_string : {true, false}) {
            SCOPED_TRACE(std::string(listening ? "bind" : "connect") + (null_string ? " null" : " unreadable"));
            harness::reset();
            Descriptors descriptors;
            descriptors.watch();
            const int before = harness::open_descriptors();
            jstring name = null_string ? nullptr : harness::jni()->NewStringUTF("tarvel-native-test");
            JniSpy spy(harness::jni());
            // Armed for the null string too. If the library tried to read it, the injected
            // OutOfMemoryError would appear in place of the expected NullPointerException.
            spy.fail("GetStringUTFChars");
            const jint result = listening ? bind_to(spy.env(), name, false) : connect_to(spy.env(), name, false);

            EXPECT_EQ(result, -1);
            const harness::Thrown thrown = take_exception();
            if (null_string) {
                EXPECT_EQ(thrown.type, "java.lang.NullPointerException");
                EXPECT_EQ(thrown.message, "address is null");
            } else {
                EXPECT_EQ(thrown.type, "java.lang.OutOfMemoryError");
                EXPECT_EQ(thrown.message, "injected: GetStringUTFChars");
            }
            // The socket exists before the address is looked at, so it must be closed again. There
            // is no handleerrno entry, since neither failure comes from errno. The extra
            // parentheses keep the comma inside the braces from splitting the macro's arguments.
            EXPECT_EQ(only(events(), socket_calls), (Strings{"socket", "close"}));
            EXPECT_EQ(descriptors.closed, std::vector<int>{descriptors.created});
            EXPECT_EQ(harness::open_descriptors(), before);
            EXPECT_TRUE(spy.forbidden_calls.empty());
            // Throwing from native code can create local references, such as the exception class.
            // Equal counts show that the error path deleted as many as it made.
            EXPECT_EQ(spy.local_refs_made, spy.local_refs_deleted);
        }
    }
}

TEST_F(Sockets, AddressBufferThatCannotBeHadEndsWithOutOfMemory) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "bind" : "connect");
        harness::reset();
        Descriptors descriptors;
        descriptors.watch();
        const int before = harness::open_descriptors();
        jstring name = harness::jni()->NewStringUTF("tarvel-native-test");
        harness::HeapWatch heap;
        // The exact size of the address buffer: 18 bytes of "tarvel-native-test", 2 for the
        // address family and 1 for the zero byte that marks an abstract name. Refusing just this
        // size leaves other allocations alone, and the count of 1 below confirms that the size was
        // right.
        heap.refused_sizes = {18 + 3};
        heap.install();
        JniSpy spy(harness::jni());
        const jint result = listening ? bind_to(spy.env(), name, true) : connect_to(spy.env(), name, true);

        EXPECT_EQ(result, -1);
        EXPECT_EQ(heap.refused, 1);
        const harness::Thrown thrown = take_exception();
        EXPECT_EQ(thrown.type, "java.lang.OutOfMemoryError");
        EXPECT_EQ(thrown.message, "no memory for a socket address");
        EXPECT_EQ(only(events(), socket_calls), (Strings{"socket", "close"}));
        // The characters are already borrowed from the VM when the allocation fails, so this path
        // has to release them as well as close the socket.
        EXPECT_EQ(only(events(), {"GetStringUTFChars", "ReleaseStringUTFChars"}),
                  (Strings{"GetStringUTFChars", "ReleaseStringUTFChars"}));
        EXPECT_EQ(descriptors.closed, std::vector<int>{descriptors.created});
        EXPECT_EQ(harness::open_descriptors(), before);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(spy.forbidden_calls.empty()) << spy.forbidden_calls.front();
        EXPECT_EQ(spy.local_refs_made, spy.local_refs_deleted);
    }
}

// Both close entry points: 0 is no socket; a failed shutdown leaves it open.
TEST_F(Sockets, CloseSkipsZeroAndStopsAtAFailedShutdown) {
    using Close = void (*)(JNIEnv*, jclass, jint);
    struct Case {
        jint fd;
        int shutdown_error;  // 0: shutdown succeeds
        int close_error;     // 0: close succeeds
        Strings expected;
    };
    // Descriptor 0 must cause no system call at all. A failed shutdown is reported and close is
    // not reached; a failed close is reported after a shutdown that worked. The numbers are again
    // Linux errno values: EBADF 9, ENOTSOCK 88, EINTR 4.
    const Case cases[] = {
        {0, 0, 0, {}},
        {9, EBADF, 0, {"shutdown", "handleerrno errno=9"}},
        {9, ENOTSOCK, 0, {"shutdown", "handleerrno errno=88"}},
        {9, 0, EINTR, {"shutdown", "close", "handleerrno errno=4"}},
        {9, 0, 0, {"shutdown", "close"}},
    };
    for (const Close close_entry : {Close{Java_orvant_unix_UnixServerSocket_native_1close},
                                    Close{Java_orvant_unix_UnixSocket_native_1close}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "fd " << c.fd << " shutdown " << c.shutdown_error << " close "
                                              << c.close_error);
            harness::reset();
            // Both hooks answer without the kernel, so the made-up descriptor 9 cannot close
            // something the test process has open.
            hooks().shutdown = [&](int fd, int how) {
                EXPECT_EQ(fd, c.fd);
                EXPECT_EQ(how, SHUT_RDWR);
                return c.shutdown_error == 0 ? 0 : harness::fail_with(c.shutdown_error);
            };
            hooks().close = [&](int fd) {
                EXPECT_EQ(fd, c.fd);
                return c.close_error == 0 ? 0 : harness::fail_with(c.close_error);
            };
            close_entry(harness::jni(), nullptr, c.fd);
            EXPECT_EQ(only(events(), {"shutdown", "close", "handleerrno"}), c.expected);
            // At most one error is reported. The one from shutdown wins, because close is not
            // called after it.
            const int error = c.shutdown_error != 0 ? c.shutdown_error : c.close_error;
            if (error == 0) {
                EXPECT_FALSE(take_exception().pending);
            } else {
                EXPECT_TRUE(is_unix_io_exception(take_exception(), error));
            }
        }
    }
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The address is UTF-16, like a Java string, so a case can hold U+0000 or half of a surrogate
// pair. Modified UTF-8 writes U+0000 as C0 80 and each surrogate as three bytes of its own:
// U+1F600 is D83D DE00 and becomes ED A0 BD ED B8 80, not the four bytes of standard UTF-8.
struct AddressCase {
    const char* name;
    std::u16string address;
    bool abstract_name;
    Bytes expected;
};

// AF_UNIX is 1, held in two bytes with the low byte first, so the expected bytes fit little-endian
// machines.
const Bytes family = {0x01, 0x00};
// Ends a path but comes before an abstract name. With an empty name the two forms therefore give
// the same three bytes.
const Bytes zero = {0x00};

class AddressBytes : public JvmTest, public ::testing::WithParamInterface<AddressCase> {};

// The kernel is not asked: the hooks capture what bind and connect are given
// and report success.
TEST_P(AddressBytes, AreExactlyTheFamilyThenTheModifiedUtf8Bytes) {
    const AddressCase& address = GetParam();
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "bind" : "connect");
        Bytes captured;
        auto capture = [&](int, const sockaddr* given, socklen_t length) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(given);
            // Copied inside the hook, because the library frees its address buffer before the
            // entry point returns.
            captured.assign(bytes, bytes + length);
            return 0;
        };
        hooks().bind = capture;
        hooks().connect = capture;
        // Reached only on the bind pass. It has to report success too, since no real bind took
        // place.
        hooks().listen = [](int, int backlog) {
            EXPECT_EQ(backlog, 10);
            return 0;
        };
        JNIEnv* env = harness::jni();
        jstring name = harness::utf16_string(address.address);
        harness::HeapWatch heap;
        heap.install();
        const jint fd = listening ? bind_to(env, name, address.abstract_name) : connect_to(env, name, address.abstract_name);
        // Unhooked before the checks, so that heap holds just what the entry point allocated and
        // freed.
        hooks().malloc = nullptr;
        hooks().free = nullptr;
        EXPECT_GE(fd, 0);
        EXPECT_FALSE(take_exception().pending);
        EXPECT_EQ(captured, address.expected);
        EXPECT_EQ(heap.allocations, 1);
        EXPECT_TRUE(heap.live.empty());
        // socket() is not hooked here, so the descriptor is real and the test has to close it.
        __real_close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressBytes,
    ::testing::Values(
        AddressCase{"EmptyPath", u"", false, {0x01, 0x00, 0x00}},
        AddressCase{"EmptyAbstract", u"", true, {0x01, 0x00, 0x00}},
        AddressCase{"Path", u"/tmp/s", false, concat({family, text("/tmp/s"), zero})},
        AddressCase{"Abstract", u"name", true, concat({family, zero, text("name")})},
        AddressCase{"PathWithNul", std::u16string(u"a\0b", 3), false, concat({family, {'a', 0xC0, 0x80, 'b'}, zero})},
        AddressCase{"AbstractWithNul", std::u16string(u"a\0b", 3), true, concat({family, zero, {'a', 0xC0, 0x80, 'b'}})},
        AddressCase{"PathOutsideBmp", u"x\U0001F600", false,
                    concat({family, {'x', 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, zero})},
        AddressCase{"AbstractLatin1", u"\u00e9", true, concat({family, zero, {0xC3, 0xA9}})},
        // A lone surrogate is encoded on its own, as modified UTF-8 does.
        AddressCase{"PathUnpairedSurrogate", u"x\xD800", false, concat({family, {'x', 0xED, 0xA0, 0x80}, zero})},
        AddressCase{"AbstractUnpairedSurrogate", u"\xDC00y", true, concat({family, zero, {0xED, 0xB0, 0x80, 'y'}})}),
    [](const auto& info) { return std::string(info.param.name); });

// 107 bytes of name give the 110 bytes of a whole sockaddr_un, which the
// kernel takes; one byte more it refuses.
TEST_F(Sockets, LongestAbstractNameBindsAndConnectsOneMoreIsInvalid) {
    JNIEnv* env = harness::jni();
    socklen_t bound_length = 0;
    // Notes the length and still asks the kernel, so the test sees both what the library passed
    // and whether it was accepted.
    hooks().bind = [&](int fd, const sockaddr* address, socklen_t length) {
        bound_length = length;
        return __real_bind(fd, address, length);
    };
    // The process id keeps runs that overlap from claiming the same abstract name. The padding
    // then brings the name to 107 bytes, and 2 for the family plus 1 leading zero make 110.
    std::string name = "tarvel-native-" + std::to_string(getpid()) + "-";
    name.resize(107, 'n');
    const jint server = bind_to(env, env->NewStringUTF(name.c_str()), true);
    ASSERT_GE(server, 0);
    EXPECT_EQ(bound_length, 110U);
    // Succeeds without an accept, because the kernel queues the connection on the listening
    // socket.
    const jint client = connect_to(env, env->NewStringUTF(name.c_str()), true);
    EXPECT_GE(client, 0);
    EXPECT_FALSE(take_exception().pending);

    // Counted while server and client are open, so the later comparison concerns the two refused
    // attempts alone.
    const int before = harness::open_descriptors();
    const std::string longer = name + "n";
    EXPECT_EQ(bind_to(env, env->NewStringUTF(longer.c_str()), true), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EINVAL));
    // The overlong address did reach bind with its full length: the library neither shortens it
    // nor rejects it beforehand.
    EXPECT_EQ(bound_length, 111U);
    EXPECT_EQ(connect_to(env, env->NewStringUTF(longer.c_str()), true), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EINVAL));
    EXPECT_EQ(harness::open_descriptors(), before);
    __real_close(client);
    __real_close(server);
}

// Bind and connect build the same bytes from a name that no UTF-8 spells.
TEST_F(Sockets, AnUnpairedSurrogateNamesAReachableSocket) {
    JNIEnv* env = harness::jni();
    const std::string pid = std::to_string(getpid());
    // The escape \xD800 takes as many hex digits as follow it; the hyphen ends it.
    const std::u16string name = u"tarvel-\xD800-" + std::u16string(pid.begin(), pid.end());
    const jint server = bind_to(env, harness::utf16_string(name), true);
    ASSERT_GE(server, 0);
    const jint client = connect_to(env, harness::utf16_string(name), true);
    EXPECT_GE(client, 0);
    const jint peer = Java_orvant_unix_UnixServerSocket_native_1accept(env, nullptr, server);
    EXPECT_GE(peer, 0);
    EXPECT_FALSE(take_exception().pending);
    // Bytes written by the client and read from the accepted socket prove that the two are joined,
    // not merely that both calls returned a descriptor.
    EXPECT_EQ(write(client, "\1\2", 2), 2);
    char two[2] = {};
    EXPECT_EQ(read(peer, two, 2), 2);
    EXPECT_EQ(Bytes(two, two + 2), (Bytes{1, 2}));
    for (const jint fd : {peer, client, server}) {
        __real_close(fd);
    }
}

TEST_F(Sockets, LongestPathBindsAndConnectsOneMoreIsInvalid) {
    JNIEnv* env = harness::jni();
    // A writable array, since mkdtemp replaces the X characters in place.
    char directory[] = "/tmp/tarvel-native-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string path = std::string(directory) + "/";
    // The directory and its slash take 26 bytes, so 81 letters fill the path up to 107. With 2
    // bytes of family and the closing zero that is again 110.
    path.resize(107, 'p');
    const jint server = bind_to(env, env->NewStringUTF(path.c_str()), false);
    ASSERT_GE(server, 0);
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    const jint client = connect_to(env, env->NewStringUTF(path.c_str()), false);
    EXPECT_GE(client, 0);
    EXPECT_FALSE(take_exception().pending);

    const int before = harness::open_descriptors();
    const std::string longer = path + "p";
    EXPECT_EQ(bind_to(env, env->NewStringUTF(longer.c_str()), false), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EINVAL));
    EXPECT_EQ(connect_to(env, env->NewStringUTF(longer.c_str()), false), -1);
    EXPECT_TRUE(is_unix_io_exception(take_exception(), EINVAL));
    EXPECT_EQ(harness::open_descriptors(), before);
    // A path cut to fit would have bound a different file, and an accepted one would exist under
    // this name; EINVAL and a failing stat together show that the bind was refused.
    EXPECT_EQ(stat(longer.c_str(), &status), -1) << "the refused bind made a file";
    __real_close(client);
    __real_close(server);
    // Closing a socket bound to a path leaves its file behind, and rmdir needs an empty directory.
    unlink(path.c_str());
    rmdir(directory);
}

}  // namespace
