// A JNIEnv whose function table is a copy of the VM's with the functions that
// the library uses replaced by spies. Each spy logs the call into the shared
// event log, counts local references, flags a call that JNI forbids while an
// exception is pending, can be told to fail the way the VM does (null, with an
// OutOfMemoryError pending), and forwards to the real function with the real
// JNIEnv. Any other function of the table aborts the test process.
#pragma once

#include <jni.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace harness {

struct ByteElementsCall {
    jbyteArray array;
    jbyte* elements;
    jint mode;  // for a release; -1 for a get
};

class JniSpy {
public:
    explicit JniSpy(JNIEnv* real);
    JniSpy(const JniSpy&) = delete;
    JniSpy& operator=(const JniSpy&) = delete;
    ~JniSpy();

    // The patched environment to hand to the library.
    JNIEnv* env() { return &patched_; }
    JNIEnv* real() const { return real_; }

    // The nth call (1 for the next) of `function` fails: null, with an
    // OutOfMemoryError "injected: <function>" pending.
    void fail(const std::string& function, int nth = 1) { failures_[function] = nth; }

    int local_refs_made = 0;
    int local_refs_deleted = 0;
    // Functions called while an exception was pending that JNI forbids then.
    std::vector<std::string> forbidden_calls;
    // Every JNI call made through this table, in order (the shared event log
    // carries the same names interleaved with the system calls).
    std::vector<std::string> calls;
    std::vector<ByteElementsCall> gets;
    std::vector<ByteElementsCall> releases;
    // Run after each real ReleaseByteArrayElements, e.g. to clobber errno.
    std::function<void()> after_release;

    // Entry checks shared by all spies; true when the call must fail.
    bool enter(const char* function, bool allowed_while_pending);
    void throw_injected(const char* function);

private:
    JNIEnv* real_;
    JNINativeInterface_ table_;
    JNIEnv patched_;
    std::map<std::string, int> failures_;
};

}  // namespace harness
