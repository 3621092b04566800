// A JNIEnv without a VM for the fuzz targets: the few functions that the
// address builder and the credentials receive call are served from plain
// fields, every lookup of a class fails (so no exception can be built), and
// any other function aborts.
#pragma once

#include <jni.h>

#include <cstddef>

struct FakeJni {
    // The string that GetStringUTFChars and GetStringUTFLength serve.
    const char* utf_bytes = nullptr;
    jsize utf_length = 0;
    bool utf_chars_fail = false;

    int chars_taken = 0;
    int chars_released = 0;
    const char* released_pointer = nullptr;
    int classes_looked_up = 0;

    // What SetIntArrayRegion stored.
    int int_regions_set = 0;
    jintArray int_region_array = nullptr;
    jsize int_region_start = -1;
    jsize int_region_length = -1;
    jint int_region[3] = {0, 0, 0};

    JNIEnv* env();
};

// The one fake of this process; reset() before every input.
FakeJni& fake_jni();
void reset_fake_jni();
