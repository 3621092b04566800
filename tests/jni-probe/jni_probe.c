#include <jni.h>

/*
 * Calls back into Java, then makes another JNI call without asking whether
 * the callback threw. The checker warns about that ("JNI call made without
 * checking exceptions when required to") on every JDK since 9; without
 * -Xcheck:jni nothing happens, since the callback never throws.
 */
JNIEXPORT void JNICALL Java_orvant_unix_JniCheckProbeTest_skipExceptionCheck(JNIEnv *env, jclass probe) {
    jmethodID callback = (*env)->GetStaticMethodID(env, probe, "callback", "()V");
    if (callback == NULL) {
        return;
    }
    (*env)->CallStaticVoidMethod(env, probe, callback);
    (void)(*env)->GetVersion(env);
}
