// Every entry point that takes a descriptor, given one it cannot use: -1, a
// number that was closed, one never opened, a regular file, a listening
// socket, a connected one. Each row names the kernel's errno or the outcome;
// none may close, read or move anything it was not meant to. The table must
// cover every entry point of the export list.
#include "entry_points.h"
#include "jvm.h"
#include "syscalls.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using harness::is_unix_io_exception;
using harness::JvmTest;
using harness::take_exception;

enum Kind { minus_one, closed_number, never_opened, regular_file, listening_socket, connected_socket, kinds };
const char* const kind_names[kinds] = {"MinusOne", "ClosedNumber", "NeverOpened", "File", "Listening", "Connected"};

// What a row expects besides an errno.
constexpr int succeeds = 0;         // returns normally with nothing pending
constexpr int no_row = -1;          // would block, or close the fixture
constexpr int failure_alone = -2;   // the failure result with nothing pending

// The descriptors of the table, made afresh for each row.
struct Fixture {
    int descriptors[kinds] = {};
    std::string file_path;

    Fixture() {
        descriptors[minus_one] = -1;
        // Far above the numbers in use, so nothing takes it again meanwhile;
        // below 1024, so the receive's wait names it to select.
        const int spare = fcntl(STDERR_FILENO, F_DUPFD, 900);
        EXPECT_GE(spare, 900);
        __real_close(spare);
        descriptors[closed_number] = spare;
        descriptors[never_opened] = INT32_MAX;
        char path[] = "/tmp/tarvel-native-file-XXXXXX";
        descriptors[regular_file] = mkstemp(path);
        file_path = path;
        EXPECT_EQ(write(descriptors[regular_file], "a plain file", 12), 12);
        lseek(descriptors[regular_file], 0, SEEK_SET);
        const int listening = __real_socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "tarvel-native-descriptors-" + std::to_string(getpid());
        name.copy(address.sun_path + 1, name.size());
        EXPECT_EQ(__real_bind(listening, reinterpret_cast<const sockaddr*>(&address),
                              static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())),
                  0);
        EXPECT_EQ(__real_listen(listening, 1), 0);
        descriptors[listening_socket] = listening;
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        descriptors[connected_socket] = pair[0];
        peer = pair[1];
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
    ~Fixture() {
        for (const int fd : {descriptors[regular_file], descriptors[listening_socket], descriptors[connected_socket], peer}) {
            __real_close(fd);
        }
        unlink(file_path.c_str());
    }

    int peer = -1;
};

// What a call returned (0 for a void one) and left pending.
struct Outcome {
    jint result;
    harness::Thrown thrown;
};

Outcome outcome_of(jint result) { return Outcome{result, take_exception()}; }

struct EntryPoint {
    std::string symbol;  // as exported
    std::string variant;
    // Calls the entry point on fd, and checks what it must leave as it was.
    std::function<Outcome(JNIEnv*, jint fd)> call;
    bool has_result;
    jint failure_result;
    int expected[kinds];  // an errno, or one of the outcomes above
};

// The symbol from the function's own name, so that the table cannot name one
// entry point and call another.
#define ENTRY(function, variant, has_result, failure_result, call, ...) \
    EntryPoint { #function, variant, call, has_result, failure_result, { __VA_ARGS__ } }

const std::vector<jint> untouched_ids = {-5, -6, -7};
const std::vector<std::uint8_t> untouched_bytes(10, 0x5A);

std::vector<EntryPoint> entry_points() {
    auto peer_query = [](auto query) {
        return [query](JNIEnv* env, jint fd) { return outcome_of(query(env, nullptr, fd)); };
    };
    return {
        ENTRY(Java_orvant_unix_UnixServerSocket_native_1accept, "", true, -1,
              [](JNIEnv* env, jint fd) {
                  return outcome_of(Java_orvant_unix_UnixServerSocket_native_1accept(env, nullptr, fd));
              },
              EBADF, EBADF, EBADF, ENOTSOCK, no_row, EINVAL),
        // A failed shutdown leaves the descriptor open: the file stays.
        ENTRY(Java_orvant_unix_UnixServerSocket_native_1close, "", false, 0,
              [](JNIEnv* env, jint fd) {
                  Java_orvant_unix_UnixServerSocket_native_1close(env, nullptr, fd);
                  return outcome_of(0);
              },
              EBADF, EBADF, EBADF, ENOTSOCK, no_row, no_row),
        ENTRY(Java_orvant_unix_UnixSocket_native_1close, "", false, 0,
              [](JNIEnv* env, jint fd) {
                  Java_orvant_unix_UnixSocket_native_1close(env, nullptr, fd);
                  return outcome_of(0);
              },
              EBADF, EBADF, EBADF, ENOTSOCK, no_row, no_row),
        // A listener takes SO_PASSCRED like any socket.
        ENTRY(Java_orvant_unix_UnixSocket_native_1set_1pass_1cred, "", false, 0,
              [](JNIEnv* env, jint fd) {
                  Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(env, nullptr, fd, JNI_TRUE);
                  return outcome_of(0);
              },
              EBADF, EBADF, EBADF, ENOTSOCK, succeeds, no_row),
        ENTRY(Java_orvant_unix_UnixSocket_native_1send_1creds, "", false, 0,
              [](JNIEnv* env, jint fd) {
                  Java_orvant_unix_UnixSocket_native_1send_1creds(env, nullptr, fd, 1);
                  return outcome_of(0);
              },
              EBADF, EBADF, EBADF, ENOTSOCK, ENOTCONN, no_row),
        ENTRY(Java_orvant_unix_UnixSocket_native_1recv_1creds, "", true, 0,
              [](JNIEnv* env, jint fd) {
                  jintArray ids = harness::int_array(untouched_ids);
                  const Outcome outcome = outcome_of(Java_orvant_unix_UnixSocket_native_1recv_1creds(env, nullptr, fd, ids));
                  EXPECT_EQ(harness::ints_of(ids), untouched_ids) << "the credentials array changed";
                  return outcome;
              },
              EBADF, EBADF, EBADF, ENOTSOCK, EINVAL, no_row),
        // The queries report by their result alone; a listener's peer is itself.
        ENTRY(Java_orvant_unix_UnixSocket_native_1getPID, "", true, -1,
              peer_query(Java_orvant_unix_UnixSocket_native_1getPID),
              failure_alone, failure_alone, failure_alone, failure_alone, succeeds, no_row),
        ENTRY(Java_orvant_unix_UnixSocket_native_1getUID, "", true, -1,
              peer_query(Java_orvant_unix_UnixSocket_native_1getUID),
              failure_alone, failure_alone, failure_alone, failure_alone, succeeds, no_row),
        ENTRY(Java_orvant_unix_UnixSocket_native_1getGID, "", true, -1,
              peer_query(Java_orvant_unix_UnixSocket_native_1getGID),
              failure_alone, failure_alone, failure_alone, failure_alone, succeeds, no_row),
        ENTRY(Java_orvant_unix_USInputStream_native_1recv, "", true, -1,
              [](JNIEnv* env, jint fd) {
                  jbyteArray bytes = harness::byte_array(untouched_bytes);
                  const Outcome outcome =
                      outcome_of(Java_orvant_unix_USInputStream_native_1recv(env, nullptr, fd, bytes, 0, 10, 0, 0));
                  EXPECT_EQ(harness::bytes_of(bytes), untouched_bytes) << "the buffer changed";
                  return outcome;
              },
              EBADF, EBADF, EBADF, ENOTSOCK, EINVAL, no_row),
        // The longest wait, which a descriptor that can never be readable
        // must not start: -1 is not waited on, the others end it at once.
        ENTRY(Java_orvant_unix_USInputStream_native_1recv, "AfterTheLongestWait", true, -1,
              [](JNIEnv* env, jint fd) {
                  jbyteArray bytes = harness::byte_array(untouched_bytes);
                  const auto start = std::chrono::steady_clock::now();
                  const Outcome outcome = outcome_of(Java_orvant_unix_USInputStream_native_1recv(
                      env, nullptr, fd, bytes, 0, 10, MSG_DONTWAIT, INT32_MAX));
                  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it waited";
                  EXPECT_EQ(harness::bytes_of(bytes), untouched_bytes) << "the buffer changed";
                  return outcome;
              },
              EBADF, EBADF, EBADF, ENOTSOCK, no_row, no_row),
        ENTRY(Java_orvant_unix_USOutputStream_native_1send__I_3BII, "", true, -1,
              [](JNIEnv* env, jint fd) {
                  return outcome_of(Java_orvant_unix_USOutputStream_native_1send__I_3BII(
                      env, nullptr, fd, harness::byte_array(untouched_bytes), 0, 10));
              },
              EBADF, EBADF, EBADF, ENOTSOCK, ENOTCONN, no_row),
        ENTRY(Java_orvant_unix_USOutputStream_native_1send__I_3_3B, "", true, -1,
              [](JNIEnv* env, jint fd) {
                  jobjectArray outer = env->NewObjectArray(2, env->FindClass("[B"), nullptr);
                  env->SetObjectArrayElement(outer, 0, harness::byte_array({1}));
                  env->SetObjectArrayElement(outer, 1, harness::byte_array({2, 3}));
                  return outcome_of(Java_orvant_unix_USOutputStream_native_1send__I_3_3B(env, nullptr, fd, outer));
              },
              EBADF, EBADF, EBADF, ENOTSOCK, ENOTCONN, no_row),
    };
}

// The two entry points that are given a name, not a descriptor.
const std::set<std::string> take_a_name = {"Java_orvant_unix_UnixServerSocket_native_1bind",
                                           "Java_orvant_unix_UnixSocket_native_1connect"};

struct Row {
    EntryPoint entry;
    Kind kind;
    int expected;
};

std::vector<Row> rows() {
    std::vector<Row> all;
    for (const EntryPoint& entry : entry_points()) {
        for (int kind = 0; kind < kinds; ++kind) {
            if (entry.expected[kind] != no_row) {
                all.push_back(Row{entry, static_cast<Kind>(kind), entry.expected[kind]});
            }
        }
    }
    return all;
}

std::string row_name(const Row& row) {
    const std::string prefix = "Java_orvant_unix_";
    return row.entry.symbol.substr(prefix.size()) + row.entry.variant + "_On" + kind_names[row.kind];
}

// gtest names a failing row by this rather than by its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row_name(row); }

class BadDescriptor : public JvmTest, public ::testing::WithParamInterface<Row> {};

TEST_P(BadDescriptor, GivesTheKernelsErrnoAndTouchesNothingElse) {
    const Row& row = GetParam();
    Fixture fixture;
    const int before = harness::open_descriptors();

    const auto [result, thrown] = row.entry.call(harness::jni(), fixture.descriptors[row.kind]);

    if (row.expected == succeeds) {
        EXPECT_FALSE(thrown.pending) << thrown.type << ": " << thrown.message;
        if (row.entry.has_result) {
            EXPECT_NE(result, row.entry.failure_result);
        }
    } else if (row.expected == failure_alone) {
        EXPECT_FALSE(thrown.pending) << thrown.type << ": " << thrown.message;
        EXPECT_EQ(result, row.entry.failure_result);
    } else {
        EXPECT_TRUE(is_unix_io_exception(thrown, row.expected));
        if (row.entry.has_result) {
            EXPECT_EQ(result, row.entry.failure_result);
        }
    }
    EXPECT_EQ(harness::open_descriptors(), before) << "a descriptor was opened or closed";
    const int file = fixture.descriptors[regular_file];
    EXPECT_NE(fcntl(file, F_GETFD), -1) << "the file was closed";
    EXPECT_EQ(lseek(file, 0, SEEK_CUR), 0) << "the file was read";
    char content[16] = {};
    EXPECT_EQ(pread(file, content, sizeof content, 0), 12);
    EXPECT_STREQ(content, "a plain file");
    EXPECT_EQ(recv(fixture.peer, content, sizeof content, MSG_DONTWAIT), -1) << "bytes reached the connection";
}

INSTANTIATE_TEST_SUITE_P(Table, BadDescriptor, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return row_name(info.param); });

// The table grows with the export list: an entry point added to it without a
// row here fails.
TEST(BadDescriptorTable, CoversEveryExportedEntryPoint) {
    std::ifstream map(TARVEL_EXPORTS_MAP);
    ASSERT_TRUE(map.is_open()) << TARVEL_EXPORTS_MAP;
    std::set<std::string> exported;
    // Lines of the form "  Java_...;", as the version script lists them.
    for (std::string line; std::getline(map, line);) {
        const auto start = line.find("Java_");
        const auto end = line.find(';', start);
        if (start != std::string::npos && end != std::string::npos &&
            line.find_first_not_of(" \t") == start) {
            exported.insert(line.substr(start, end - start));
        }
    }
    std::set<std::string> covered = take_a_name;
    for (const EntryPoint& entry : entry_points()) {
        covered.insert(entry.symbol);
    }
    EXPECT_EQ(covered, exported);
}

}  // namespace
