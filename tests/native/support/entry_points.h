// The library's exported functions as the VM sees them.
#pragma once

#include <jni.h>

extern "C" {
void handleerrno(JNIEnv* env);
void throw_unix_io(JNIEnv* env, int error, const char* message) __asm__("throw");

jint Java_orvant_unix_UnixServerSocket_native_1bind(JNIEnv*, jclass, jstring, jboolean);
jint Java_orvant_unix_UnixServerSocket_native_1accept(JNIEnv*, jclass, jint);
void Java_orvant_unix_UnixServerSocket_native_1close(JNIEnv*, jclass, jint);
jint Java_orvant_unix_UnixSocket_native_1connect(JNIEnv*, jclass, jstring, jboolean);
void Java_orvant_unix_UnixSocket_native_1close(JNIEnv*, jclass, jint);
void Java_orvant_unix_UnixSocket_native_1set_1pass_1cred(JNIEnv*, jclass, jint, jboolean);
void Java_orvant_unix_UnixSocket_native_1send_1creds(JNIEnv*, jclass, jint, jbyte);
jbyte Java_orvant_unix_UnixSocket_native_1recv_1creds(JNIEnv*, jclass, jint, jintArray);
jint Java_orvant_unix_UnixSocket_native_1getPID(JNIEnv*, jclass, jint);
jint Java_orvant_unix_UnixSocket_native_1getUID(JNIEnv*, jclass, jint);
jint Java_orvant_unix_UnixSocket_native_1getGID(JNIEnv*, jclass, jint);
jint Java_orvant_unix_USInputStream_native_1recv(JNIEnv*, jclass, jint, jbyteArray, jint, jint, jint, jint);
jint Java_orvant_unix_USOutputStream_native_1send__I_3BII(JNIEnv*, jclass, jint, jbyteArray, jint, jint);
jint Java_orvant_unix_USOutputStream_native_1send__I_3_3B(JNIEnv*, jclass, jint, jobjectArray);
}
