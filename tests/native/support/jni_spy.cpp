/*
 * Puts a recording JNI function table between the native library and the VM. A spy environment
 * points at a table whose slots first all abort the process; the functions the library may use are
 * then replaced by wrappers that log the call through enter(), perhaps fail it on purpose, and
 * otherwise forward to the real environment. The wrappers also count local references and note
 * array accesses, which tests read from the JniSpy afterwards. They find their spy through one
 * shared pointer, so one spy can be in use at a time and must outlive the calls made through it.
 */
#include "jni_spy.h"

#include "syscalls.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace harness {

namespace {

// JNI functions receive only a JNIEnv, with no room for user data, so the wrappers reach the
// current spy through this pointer.
JniSpy* active = nullptr;

JNIEnv* real_env() { return active->real(); }

// One trap per slot, so the message names the slot of the unexpected function.
template <std::size_t Slot>
[[noreturn]] void unexpected_function() {
    // The process aborts because a trap knows neither the signature nor the result type of the
    // function it stands for, so it has nothing valid to return.
    std::fprintf(stderr, "the library called JNI function slot %zu, which the test's table does not expect\n", Slot);
    std::abort();
}

// Expands to one assignment per slot, each with its own instantiation of the trap, which is how a
// trap knows its number.
template <std::size_t... Slots>
void fill_with_traps(void** slots, std::index_sequence<Slots...>) {
    ((slots[Slots] = reinterpret_cast<void*>(&unexpected_function<Slots>)), ...);
}

jthrowable spy_ExceptionOccurred(JNIEnv*) {
    // The true argument marks a function that JNI permits while an exception is pending; its
    // result is itself a new local reference and is counted.
    active->enter("ExceptionOccurred", true);
    jthrowable result = real_env()->ExceptionOccurred();
    active->local_refs_made += result != nullptr ? 1 : 0;
    return result;
}

jboolean spy_ExceptionCheck(JNIEnv*) {
    active->enter("ExceptionCheck", true);
    return real_env()->ExceptionCheck();
}

void spy_DeleteLocalRef(JNIEnv*, jobject object) {
    active->enter("DeleteLocalRef", true);
    // Deleting null is allowed but frees nothing, so it must not disturb the balance with
    // local_refs_made.
    active->local_refs_deleted += object != nullptr ? 1 : 0;
    real_env()->DeleteLocalRef(object);
}

jstring spy_NewStringUTF(JNIEnv*, const char* bytes) {
    // On an injected failure the wrapper behaves as the VM would: null is returned and an
    // OutOfMemoryError is pending.
    if (active->enter("NewStringUTF", false)) {
        return nullptr;
    }
    jstring result = real_env()->NewStringUTF(bytes);
    active->local_refs_made += result != nullptr ? 1 : 0;
    return result;
}

jclass spy_FindClass(JNIEnv*, const char* name) {
    if (active->enter("FindClass", false)) {
        return nullptr;
    }
    jclass result = real_env()->FindClass(name);
    active->local_refs_made += result != nullptr ? 1 : 0;
    return result;
}

jmethodID spy_GetMethodID(JNIEnv*, jclass type, const char* name, const char* signature) {
    if (active->enter("GetMethodID", false)) {
        return nullptr;
    }
    return real_env()->GetMethodID(type, name, signature);
}

jobject spy_NewObject(JNIEnv*, jclass type, jmethodID constructor, ...) {
    if (active->enter("NewObject", false)) {
        return nullptr;
    }
    va_list arguments;
    va_start(arguments, constructor);
    // Variadic arguments cannot be passed on as they are, so they travel as a va_list to
    // NewObjectV.
    jobject result = real_env()->NewObjectV(type, constructor, arguments);
    va_end(arguments);
    active->local_refs_made += result != nullptr ? 1 : 0;
    return result;
}

// The C++ NewObject of jni.h forwards to NewObjectV.
jobject spy_NewObjectV(JNIEnv*, jclass type, jmethodID constructor, va_list arguments) {
    // Logged as "NewObject" like the variadic form, so a test need not know which slot the call
    // went through.
    if (active->enter("NewObject", false)) {
        return nullptr;
    }
    jobject result = real_env()->NewObjectV(type, constructor, arguments);
    active->local_refs_made += result != nullptr ? 1 : 0;
    return result;
}

jint spy_Throw(JNIEnv*, jthrowable exception) {
    active->enter("Throw", false);
    return real_env()->Throw(exception);
}

jint spy_ThrowNew(JNIEnv*, jclass type, const char* message) {
    active->enter("ThrowNew", false);
    return real_env()->ThrowNew(type, message);
}

const char* spy_GetStringUTFChars(JNIEnv*, jstring text, jboolean* is_copy) {
    if (active->enter("GetStringUTFChars", false)) {
        return nullptr;
    }
    return real_env()->GetStringUTFChars(text, is_copy);
}

jsize spy_GetStringUTFLength(JNIEnv*, jstring text) {
    active->enter("GetStringUTFLength", false);
    return real_env()->GetStringUTFLength(text);
}

void spy_ReleaseStringUTFChars(JNIEnv*, jstring text, const char* chars) {
    active->enter("ReleaseStringUTFChars", true);
    real_env()->ReleaseStringUTFChars(text, chars);
}

jbyte* spy_GetByteArrayElements(JNIEnv*, jbyteArray array, jboolean* is_copy) {
    if (is_copy != nullptr) {
        active->forbidden_calls.emplace_back("GetByteArrayElements with an isCopy pointer");
    }
    if (active->enter("GetByteArrayElements", false)) {
        return nullptr;
    }
    jbyte* result = real_env()->GetByteArrayElements(array, is_copy);
    // A get has no release mode, so -1 fills that field.
    active->gets.push_back({array, result, -1});
    return result;
}

void spy_ReleaseByteArrayElements(JNIEnv*, jbyteArray array, jbyte* elements, jint mode) {
    const int saved = errno;
    // The mode becomes part of the logged name, while enter() drops the parenthesis when it looks
    // for a planned failure.
    const std::string name = "ReleaseByteArrayElements(" + std::to_string(mode) + ")";
    active->enter(name.c_str(), true);
    active->releases.push_back({array, elements, mode});
    real_env()->ReleaseByteArrayElements(array, elements, mode);
    // Restored before after_release runs, so an errno set by that callback is what the library
    // sees.
    errno = saved;
    if (active->after_release) {
        active->after_release();
    }
}

jsize spy_GetArrayLength(JNIEnv*, jarray array) {
    active->enter("GetArrayLength", false);
    return real_env()->GetArrayLength(array);
}

jobject spy_GetObjectArrayElement(JNIEnv*, jobjectArray array, jsize index) {
    const std::string name = "GetObjectArrayElement(" + std::to_string(index) + ")";
    if (active->enter(name.c_str(), false)) {
        return nullptr;
    }
    jobject result = real_env()->GetObjectArrayElement(array, index);
    active->local_refs_made += result != nullptr ? 1 : 0;
    return result;
}

void spy_SetIntArrayRegion(JNIEnv*, jintArray array, jsize start, jsize count, const jint* values) {
    const std::string name = "SetIntArrayRegion(" + std::to_string(start) + "," + std::to_string(count) + ")";
    active->enter(name.c_str(), false);
    real_env()->SetIntArrayRegion(array, start, count, values);
}

}  // namespace

JniSpy::JniSpy(JNIEnv* real) : real_(real), table_(*real->functions), patched_{} {
    // Every slot after the four reserved ones traps; the spies replace the
    // functions that the library is allowed to use.
    void** slots = reinterpret_cast<void**>(&table_);
    // Treats the table as an array of pointers, its size giving the slot count. This must come
    // before the assignments below, which would otherwise be overwritten.
    fill_with_traps(slots, std::make_index_sequence<sizeof table_ / sizeof(void*)>{});
    table_.ExceptionOccurred = spy_ExceptionOccurred;
    table_.ExceptionCheck = spy_ExceptionCheck;
    table_.DeleteLocalRef = spy_DeleteLocalRef;
    table_.NewStringUTF = spy_NewStringUTF;
    table_.FindClass = spy_FindClass;
    table_.GetMethodID = spy_GetMethodID;
    table_.NewObject = spy_NewObject;
    table_.NewObjectV = spy_NewObjectV;
    table_.Throw = spy_Throw;
    table_.ThrowNew = spy_ThrowNew;
    table_.GetStringUTFChars = spy_GetStringUTFChars;
    table_.GetStringUTFLength = spy_GetStringUTFLength;
    table_.ReleaseStringUTFChars = spy_ReleaseStringUTFChars;
    table_.GetByteArrayElements = spy_GetByteArrayElements;
    table_.ReleaseByteArrayElements = spy_ReleaseByteArrayElements;
    table_.GetArrayLength = spy_GetArrayLength;
    table_.GetObjectArrayElement = spy_GetObjectArrayElement;
    table_.SetIntArrayRegion = spy_SetIntArrayRegion;
    // The patched environment points into this very object, so it is valid only while the spy
    // stays in place. The real environment keeps its own table, which lets the wrappers call it
    // without reaching themselves again.
    patched_.functions = &table_;
    active = this;
}

JniSpy::~JniSpy() { active = nullptr; }

bool JniSpy::enter(const char* function, bool allowed_while_pending) {
    // Logging and the check for an exception may change errno, which the library could still be
    // about to read, so it is put back at the end.
    const int saved = errno;
    calls.emplace_back(function);
    record(function);
    // Asks the real environment, so the check itself is not logged. A forbidden call is noted and
    // still carried out.
    if (!allowed_while_pending && real_->ExceptionCheck() == JNI_TRUE) {
        forbidden_calls.emplace_back(function);
    }
    bool fails = false;
    std::string name(function);
    // "GetObjectArrayElement(3)" is looked up as "GetObjectArrayElement"; a name without a
    // parenthesis stays whole.
    name = name.substr(0, name.find('('));
    auto failure = failures_.find(name);
    // The stored number counts down per call: with 2, the first call passes and the second fails.
    // The entry is then erased, so later calls succeed again.
    if (failure != failures_.end() && --failure->second == 0) {
        failures_.erase(failure);
        throw_injected(name.c_str());
        fails = true;
    }
    errno = saved;
    return fails;
}

void JniSpy::throw_injected(const char* function) {
    // Works on the real environment, so this class reference is not charged to the library.
    // Deleting it is permitted although the exception is now pending.
    jclass type = real_->FindClass("java/lang/OutOfMemoryError");
    const std::string message = std::string("injected: ") + function;
    real_->ThrowNew(type, message.c_str());
    real_->DeleteLocalRef(type);
}

}  // namespace harness
