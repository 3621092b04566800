// Error reporting: the one way a failed system call becomes a managed
// UnixIOException.
#include "tarvel.h"

#include <cstring>

extern "C" {

JNIEXPORT void handleerrno(JNIEnv* env) {
    const int error = errno;
    if (error == 0 || error == EAGAIN) {
        return;
    }
    throw_exception(env, error, std::strerror(error));
}

// Each step that fails leaves the VM's own exception pending (an
// OutOfMemoryError, a NoClassDefFoundError...); the sequence stops there,
// deleting only what it made, since DeleteLocalRef is allowed then.
JNIEXPORT void throw_exception(JNIEnv* env, int error, const char* message) {
    // An exception already pending is the earlier, truer cause: keep it, and
    // make no call that JNI forbids while it is pending.
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) {
        env->DeleteLocalRef(pending);
        return;
    }
    jstring text = env->NewStringUTF(message);
    if (text == nullptr) {
        return;
    }
    jclass type = env->FindClass("orvant/unix/UnixIOException");
    if (type == nullptr) {
        env->DeleteLocalRef(text);
        return;
    }
    jmethodID constructor = env->GetMethodID(type, "<init>", "(ILjava/lang/String;)V");
    if (constructor == nullptr) {
        env->DeleteLocalRef(type);
        env->DeleteLocalRef(text);
        return;
    }
    auto* exception = static_cast<jthrowable>(env->NewObject(type, constructor, static_cast<jint>(error), text));
    env->DeleteLocalRef(type);
    env->DeleteLocalRef(text);
    if (exception == nullptr) {
        return;
    }
    env->Throw(exception);
    env->DeleteLocalRef(exception);
}

}  // extern "C"

namespace tarvel {

void throw_java(JNIEnv* env, const char* class_name, const char* message) {
    jclass type = env->FindClass(class_name);
    if (type == nullptr) {
        return;
    }
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
}

}  // namespace tarvel
