// Native methods of orvant.unix.USOutputStream: a send from one array region,
// and a gathered send of a list of arrays in batches, one sendmsg each.

// javac -h declares the entry points as the Java class does: a definition
// that drifts from its declaration does not compile.
#include "orvant_unix_USOutputStream.h"
#include "tarvel.h"

#include <algorithm>
#include <cstdint>

#include <sys/uio.h>

namespace {

constexpr jint max_vectors = 1024;

// The two scratch arrays of a gathered send, freed on every path, the
// vectors first.
struct GatherScratch {
    explicit GatherScratch(jsize elements)
        : vectors(static_cast<std::size_t>(std::min(elements, max_vectors))),
          references(static_cast<std::size_t>(elements)) {}
    GatherScratch(const GatherScratch&) = delete;
    GatherScratch& operator=(const GatherScratch&) = delete;
    GatherScratch(GatherScratch&&) = delete;
    GatherScratch& operator=(GatherScratch&&) = delete;
    ~GatherScratch() {
        vectors.reset();
        references.reset();
    }

    tarvel::HeapArray<iovec> vectors;
    tarvel::HeapArray<jbyteArray> references;
};

// Gives back the elements of the batch's arrays, last vector first. The
// batch is the `count` elements just before `next`. Keeps errno.
void release_batch(JNIEnv* env, const GatherScratch& scratch, jint count, jint next) {
    const int saved = errno;
    for (jint k = count - 1; k >= 0; --k) {
        const jint element = next - count + k;
        env->ReleaseByteArrayElements(scratch.references[static_cast<std::size_t>(element)],
                                      static_cast<jbyte*>(scratch.vectors[static_cast<std::size_t>(k)].iov_base), 0);
    }
    errno = saved;
}

// sendmsg of the whole batch. A stream socket may take only part of it (a
// signal, a send timeout): the rest goes out before anything after it, or the
// byte stream would have a hole. Returns the batch's bytes, or -1.
ssize_t send_whole(jint fd, msghdr& header, iovec* vectors, jint count) {
    header.msg_iov = vectors;
    header.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent = ::sendmsg(fd, &header, 0);
    if (sent == -1) {
        return -1;
    }
    std::size_t wanted = 0;
    for (jint k = 0; k < count; ++k) {
        wanted += vectors[k].iov_len;
    }
    auto done = static_cast<std::size_t>(sent);
    while (done < wanted) {
        jint first = 0;
        std::size_t skip = done;
        while (skip >= vectors[first].iov_len) {
            skip -= vectors[first].iov_len;
            ++first;
        }
        iovec& partial = vectors[first];
        const iovec whole = partial;
        partial.iov_base = static_cast<char*>(partial.iov_base) + skip;
        partial.iov_len -= skip;
        header.msg_iov = vectors + first;
        header.msg_iovlen = static_cast<std::size_t>(count - first);
        const ssize_t more = ::sendmsg(fd, &header, 0);
        partial = whole;  // the release needs the pointer as it was handed out
        if (more <= 0) {
            header.msg_iov = vectors;
            return more == 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(more);
    }
    header.msg_iov = vectors;
    return static_cast<ssize_t>(done);
}

}  // namespace

extern "C" {

// USOutputStream: private static native int native_send(int fd, byte[] buffer, int offset, int length)
JNIEXPORT jint JNICALL Java_orvant_unix_USOutputStream_native_1send__I_3BII(JNIEnv* env, jclass, jint fd,
                                                                            jbyteArray buffer, jint offset,
                                                                            jint length) {
    tarvel::ByteElements elements(env, buffer);
    if (!elements.ok()) {
        return -1;
    }
    const ssize_t sent = ::send(fd, elements.get() + static_cast<std::ptrdiff_t>(offset),
                                static_cast<std::size_t>(static_cast<std::ptrdiff_t>(length)), 0);
    elements.release();  // mode 0, before the result is looked at; keeps errno
    if (sent == -1) {
        handleerrno(env);
    }
    return static_cast<jint>(sent);
}

// USOutputStream: private static native int native_send(int fd, byte[][] buffers)
// Returns the bytes of the final batch only: earlier batches are not added in.
JNIEXPORT jint JNICALL Java_orvant_unix_USOutputStream_native_1send__I_3_3B(JNIEnv* env, jclass, jint fd,
                                                                            jobjectArray buffers) {
    if (buffers == nullptr) {
        tarvel::throw_java(env, "java/lang/NullPointerException", "buffers is null");
        return -1;
    }
    // Linux writes a 32-bit int into the low half; a failed query leaves 1.
    std::uint64_t send_limit = 1;
    socklen_t limit_length = sizeof send_limit;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_limit, &limit_length);

    msghdr header{};
    const jsize n = env->GetArrayLength(buffers);
    GatherScratch scratch(n);
    if (!scratch.vectors.ok() || !scratch.references.ok()) {
        tarvel::throw_java(env, "java/lang/OutOfMemoryError", "no memory for a gathered send");
        return -1;
    }
    iovec* const vectors = scratch.vectors.get();

    jint count = 0;
    jint total = 0;
    jint next = 0;
    while (next < n) {
        auto* element = static_cast<jbyteArray>(env->GetObjectArrayElement(buffers, next));
        scratch.references[static_cast<std::size_t>(next)] = element;
        if (element == nullptr) {
            break;  // a null element ends the list
        }
        const jsize length = env->GetArrayLength(element);
        const auto batch_with_it = static_cast<std::uint64_t>(static_cast<std::int64_t>(total) + length);
        if (batch_with_it > send_limit || count == max_vectors) {
            const ssize_t sent = send_whole(fd, header, vectors, count);
            release_batch(env, scratch, count, next);
            if (sent == -1) {
                handleerrno(env);
                return -1;
            }
            count = 0;
            total = 0;
        }
        jbyte* elements = env->GetByteArrayElements(element, nullptr);
        if (elements == nullptr) {
            release_batch(env, scratch, count, next);  // the VM's exception is pending
            return -1;
        }
        vectors[count].iov_base = elements;
        vectors[count].iov_len = static_cast<std::size_t>(length);
        ++count;
        total += length;
        ++next;
    }
    const ssize_t sent = send_whole(fd, header, vectors, count);
    release_batch(env, scratch, count, next);
    if (sent == -1) {
        handleerrno(env);
        return -1;
    }
    return static_cast<jint>(sent);
}

}  // extern "C"
