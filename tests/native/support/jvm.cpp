/*
 * Starts the one Java VM of the test process and gives the tests checked ways to pass data in and
 * out of Java. main builds the VM options, creates the VM, keeps its JNIEnv in main_env and proves
 * that the exception class loads before a test runs. The JNI helpers go through main_env, so they
 * work only after that step and on the thread that made the VM. JvmTest brackets a test with a
 * local frame and cleared hooks, and take_exception turns a pending exception into plain data that
 * the is_unix_io_exception checks compare.
 */
#include "jvm.h"

#include "syscalls.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace harness {

namespace {
JNIEnv* main_env = nullptr;

std::string java_string(JNIEnv* env, jstring text) {
    // getMessage gives null for an exception made without a message; "(null)" keeps that apart
    // from an empty message.
    if (text == nullptr) {
        return "(null)";
    }
    const char* chars = env->GetStringUTFChars(text, nullptr);
    std::string result(chars);
    env->ReleaseStringUTFChars(text, chars);
    return result;
}
}  // namespace

JNIEnv* jni() { return main_env; }

Thrown take_exception() {
    JNIEnv* env = main_env;
    Thrown thrown;
    jthrowable exception = env->ExceptionOccurred();
    if (exception == nullptr) {
        return thrown;
    }
    // FindClass and the calls after it may not run with an exception pending. The local reference
    // taken above outlives the clear.
    env->ExceptionClear();
    thrown.pending = true;
    // A frame of its own, and every call checked, so the helper itself stays
    // quiet under -Xcheck:jni.
    env->PushLocalFrame(16);
    jclass class_class = env->FindClass("java/lang/Class");
    jmethodID get_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    // Class.getName gives the dotted form, such as java.lang.OutOfMemoryError, not the slashed
    // form that FindClass takes.
    auto* name = static_cast<jstring>(env->CallObjectMethod(env->GetObjectClass(exception), get_name));
    if (env->ExceptionCheck() == JNI_FALSE) {
        thrown.type = java_string(env, name);
    }
    env->ExceptionClear();
    jclass throwable = env->FindClass("java/lang/Throwable");
    jmethodID get_message = env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
    auto* message = static_cast<jstring>(env->CallObjectMethod(exception, get_message));
    if (env->ExceptionCheck() == JNI_FALSE) {
        thrown.message = java_string(env, message);
    }
    env->ExceptionClear();
    // A failed FindClass returns null and leaves an error of its own pending, which the clear
    // below removes; thrown.error then stays 0.
    jclass unix_io = env->FindClass("orvant/unix/UnixIOException");
    if (unix_io != nullptr && env->IsInstanceOf(exception, unix_io) == JNI_TRUE) {
        thrown.error = env->CallIntMethod(exception, env->GetMethodID(unix_io, "errno", "()I"));
    }
    env->ExceptionClear();
    // This reference was made before the frame was pushed, so popping the frame would not free it.
    env->DeleteLocalRef(exception);
    env->PopLocalFrame(nullptr);
    return thrown;
}

::testing::AssertionResult is_unix_io_exception(const Thrown& thrown, int error, const std::string& message) {
    if (!thrown.pending) {
        return ::testing::AssertionFailure() << "no exception pending";
    }
    if (thrown.type != "orvant.unix.UnixIOException" || thrown.error != error || thrown.message != message) {
        return ::testing::AssertionFailure() << "pending: " << thrown.type << "(" << thrown.error << ", \""
                                             << thrown.message << "\"), wanted UnixIOException(" << error
                                             << ", \"" << message << "\")";
    }
    return ::testing::AssertionSuccess();
}

// The last row is a number that glibc has no text for, so its message is made from the number
// itself.
const std::vector<ErrorText>& error_texts() {
    // Linux's generic numbers, which x86-64 and AArch64 share.
    static const std::vector<ErrorText> table = {
        {1, "Operation not permitted"},    {2, "No such file or directory"},
        {4, "Interrupted system call"},    {9, "Bad file descriptor"},
        {12, "Cannot allocate memory"},    {13, "Permission denied"},
        {22, "Invalid argument"},          {24, "Too many open files"},
        {32, "Broken pipe"},               {88, "Socket operation on non-socket"},
        {95, "Operation not supported"},   {98, "Address already in use"},
        {104, "Connection reset by peer"}, {107, "Transport endpoint is not connected"},
        {111, "Connection refused"},       {4095, "Unknown error 4095"},
    };
    return table;
}

::testing::AssertionResult is_unix_io_exception(const Thrown& thrown, int error) {
    for (const ErrorText& known : error_texts()) {
        if (known.error == error) {
            return is_unix_io_exception(thrown, error, known.text);
        }
    }
    return ::testing::AssertionFailure() << "errno " << error << " is not in the tests' table";
}

// The array is a local reference in the current frame: in a JvmTest it dies when TearDown pops
// that frame. The real JNIEnv makes it, so a spy neither logs nor counts it.
jbyteArray byte_array(const std::vector<std::uint8_t>& bytes) {
    jbyteArray array = main_env->NewByteArray(static_cast<jsize>(bytes.size()));
    main_env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                 reinterpret_cast<const jbyte*>(bytes.data()));
    return array;
}

std::vector<std::uint8_t> bytes_of(jbyteArray array) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(main_env->GetArrayLength(array)));
    main_env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    return bytes;
}

jintArray int_array(const std::vector<jint>& values) {
    jintArray array = main_env->NewIntArray(static_cast<jsize>(values.size()));
    main_env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    return array;
}

std::vector<jint> ints_of(jintArray array) {
    std::vector<jint> values(static_cast<std::size_t>(main_env->GetArrayLength(array)));
    main_env->GetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    return values;
}

// Takes the UTF-16 units as they are, so a lone surrogate or an embedded zero reaches Java
// unchanged, which NewStringUTF could not do.
jstring utf16_string(const std::u16string& text) {
    return main_env->NewString(reinterpret_cast<const jchar*>(text.data()), static_cast<jsize>(text.size()));
}

void JvmTest::SetUp() {
    ASSERT_EQ(main_env->PushLocalFrame(64), 0);
    reset();
}

// The hooks go before the rest: they may refer to locals of the test body, which no longer exist
// here.
void JvmTest::TearDown() {
    set_recording(false);
    hooks() = SystemHooks{};
    const Thrown left = take_exception();
    EXPECT_FALSE(left.pending) << "exception left pending by the test: " << left.type << ": " << left.message;
    main_env->PopLocalFrame(nullptr);
}

// The iterator holds a descriptor on the directory while it runs, and that one is counted too.
// Compare two results with each other, not one with a fixed number.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace harness

// One VM for the whole process; the class path holds orvant.unix.UnixIOException.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* from_environment = std::getenv("TARVEL_TEST_CLASSPATH");
    const std::string class_path = std::string("-Djava.class.path=") +
                                   (from_environment != nullptr && *from_environment != '\0' ? from_environment
                                                                                            : TARVEL_DEFAULT_CLASSPATH);
    // Further VM options, e.g. -Xcheck:jni, separated by spaces.
    std::vector<std::string> option_texts = {class_path, "-Xrs"};
    if (const char* more = std::getenv("TARVEL_TEST_JVM_OPTIONS"); more != nullptr) {
        std::istringstream words(more);
        // Words split at white space, so an option that contains a space cannot be given this way.
        for (std::string word; words >> word;) {
            option_texts.push_back(word);
        }
    }
    // Each optionString points into option_texts, so that vector must not grow or change from here
    // until the VM is created.
    std::vector<JavaVMOption> options(option_texts.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        options[i].optionString = option_texts[i].data();
        options[i].extraInfo = nullptr;
    }
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = static_cast<jint>(options.size());
    arguments.options = options.data();
    // An option the VM does not know makes the creation fail, so a misspelt flag ends the run
    // instead of being ignored.
    arguments.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&vm, &env, &arguments) != JNI_OK) {
        std::fputs("JNI_CreateJavaVM failed\n", stderr);
        return 2;
    }
    harness::main_env = static_cast<JNIEnv*>(env);
    jclass probe = harness::main_env->FindClass("orvant/unix/UnixIOException");
    if (probe == nullptr) {
        harness::main_env->ExceptionDescribe();
        std::fprintf(stderr, "orvant.unix.UnixIOException is not on the class path (%s)\n", class_path.c_str());
        return 2;
    }
    harness::main_env->DeleteLocalRef(probe);
    return RUN_ALL_TESTS();
}
