// The one Java VM of a test process and small helpers around the real JNIEnv.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harness {

// The JNIEnv of the main thread, on which every test runs.
JNIEnv* jni();

// What was pending, taken and cleared; `pending` false when nothing was.
struct Thrown {
    bool pending = false;
    std::string type;  // binary name, e.g. "orvant.unix.UnixIOException"
    int error = 0;     // errno() of a UnixIOException, else 0
    std::string message;
};
Thrown take_exception();

// The errno numbers that the tests meet and glibc's texts for them, written
// out so that a wrong number or an added word shows; the tests' one table.
struct ErrorText {
    int error;
    const char* text;
};
const std::vector<ErrorText>& error_texts();

// A UnixIOException carrying exactly this number and text.
::testing::AssertionResult is_unix_io_exception(const Thrown& thrown, int error, const std::string& message);
// A UnixIOException carrying exactly this number and its text from the table.
::testing::AssertionResult is_unix_io_exception(const Thrown& thrown, int error);

jbyteArray byte_array(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes_of(jbyteArray array);
jintArray int_array(const std::vector<jint>& values);
std::vector<jint> ints_of(jintArray array);
jstring utf16_string(const std::u16string& text);

// Runs each test inside a local frame of its own, with the system-call
// hooks cleared and recording on.
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// The number of open descriptors of this process: the tests' one counter.
int open_descriptors();

}  // namespace harness
