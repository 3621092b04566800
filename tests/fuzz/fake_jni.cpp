/*
 * Serves JNI calls from one process-wide state object, without a VM. reset_fake_jni() clears that
 * object, points every slot of the function table at an aborting function and then puts the seven
 * functions below into theirs. Code under test gets the environment from FakeJni::env(); its calls
 * land in those functions, which answer from the inputs a fuzz target has set and record what was
 * asked. The environment has no table before the first reset, so a reset must precede any JNI
 * call, and inputs must be set after it because it wipes them.
 */
#include "fake_jni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FakeJni current;
JNINativeInterface_ table;
JNIEnv_ environment;

[[noreturn]] void unexpected_call() {
    std::fputs("fake JNIEnv: a JNI function was called that the code under test should not need\n", stderr);
    std::abort();
}

const char* JNICALL get_string_utf_chars(JNIEnv*, jstring, jboolean* is_copy) {
    if (is_copy != nullptr) {
        unexpected_call();  // the library asks with a null isCopy pointer
    }
    if (current.utf_chars_fail) {
        return nullptr;
    }
    // Counted on success only, so a failed request needs no release for the two counters to agree.
    ++current.chars_taken;
    return current.utf_bytes;
}

jsize JNICALL get_string_utf_length(JNIEnv*, jstring) {
    return current.utf_length;
}

void JNICALL release_string_utf_chars(JNIEnv*, jstring, const char* chars) {
    ++current.chars_released;
    current.released_pointer = chars;
}

jclass JNICALL find_class(JNIEnv*, const char*) {
    ++current.classes_looked_up;
    return nullptr;  // as if NoClassDefFoundError were now pending
}

jthrowable JNICALL exception_occurred(JNIEnv*) {
    return nullptr;
}

jstring JNICALL new_string_utf(JNIEnv*, const char*) {
    return nullptr;  // as if OutOfMemoryError were now pending
}

void JNICALL set_int_array_region(JNIEnv*, jintArray array, jsize start, jsize length, const jint* values) {
    ++current.int_regions_set;
    current.int_region_array = array;
    current.int_region_start = start;
    current.int_region_length = length;
    // The copy is always twelve bytes, so it runs only for a region of exactly three ints; a
    // shorter one would be read past its end. For other lengths the recorded length alone tells
    // what was asked.
    if (length == 3) {
        std::memcpy(current.int_region, values, sizeof current.int_region);
    }
}

}  // namespace

JNIEnv* FakeJni::env() {
    return &environment;
}

FakeJni& fake_jni() {
    return current;
}

void reset_fake_jni() {
    current = FakeJni{};
    // The table is nothing but function pointers (and four reserved ones).
    auto** slots = reinterpret_cast<void**>(&table);
    for (std::size_t i = 0; i < sizeof table / sizeof(void*); ++i) {
        slots[i] = reinterpret_cast<void*>(&unexpected_call);
    }
    table.GetStringUTFChars = get_string_utf_chars;
    table.GetStringUTFLength = get_string_utf_length;
    table.ReleaseStringUTFChars = release_string_utf_chars;
    table.FindClass = find_class;
    table.ExceptionOccurred = exception_occurred;
    table.NewStringUTF = new_string_utf;
    table.SetIntArrayRegion = set_int_array_region;
    environment.functions = &table;
}
