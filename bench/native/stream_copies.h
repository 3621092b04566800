// What the JNI interface makes every call on a Java array do besides the
// system call, for the C++ ceiling: shared by the baseline and by the same
// loop run on Java threads inside a JVM.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>

inline void fail(const char* what) {
    std::perror(what);
    std::abort();
}

// Keeps the compiler from dropping a copy whose result nothing reads.
inline void keep(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

// A Java array as the ceiling's copies see it: its bytes in a mapping of
// their own, as the Java heap is, 16 bytes past a page start (a byte[]'s
// header). Not in the C heap: there glibc puts the block that a copy
// allocates right after the array, 1 to 31 bytes past it modulo 4 KiB, where
// the memcpy of some CPUs (rep movsb on AMD Zen) runs 20 times slower; the
// VM's blocks and arrays are never placed so.
class JavaArray {
public:
    explicit JavaArray(std::size_t length, char fill = 0) : mapped_(header + length) {
        void* mapping = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) fail("mmap");
        base_ = static_cast<char*>(mapping);
        std::memset(data(), fill, length);
    }
    JavaArray(const JavaArray&) = delete;
    JavaArray& operator=(const JavaArray&) = delete;
    ~JavaArray() { ::munmap(base_, mapped_); }

    char* data() const { return base_ + header; }

private:
    static constexpr std::size_t header = 16;
    std::size_t mapped_;
    char* base_ = nullptr;
};

// What a JNI call on a Java array costs besides the system call: the VM
// copies the array into a heap block and, on release in mode 0, copies it
// back and frees the block (HotSpot copies with the C library's memmove).
template <typename Call>
ssize_t through_array_copy(char* array, std::size_t array_length, Call call) {
    char* elements = static_cast<char*>(std::malloc(array_length));
    std::memcpy(elements, array, array_length);
    keep(elements);
    const ssize_t result = call(elements);
    std::memcpy(array, elements, array_length);
    std::free(elements);
    return result;
}

// One stream write: the caller's bytes are copied into an array of the
// library's own first; each call sends what it can and the caller loops.
inline void send_through_copies(int fd, const JavaArray& caller, const JavaArray& own, std::size_t size) {
    std::memcpy(own.data(), caller.data(), size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t sent = through_array_copy(own.data(), size, [&](char* p) {
            return ::send(fd, p + done, size - done, 0);
        });
        if (sent <= 0) fail("send");
        done += static_cast<std::size_t>(sent);
    }
}

// Reads until end of stream, each receive into an array of the library's
// own, whose received bytes are then copied into the caller's array.
inline void drain_through_copies(int fd, std::size_t size) {
    JavaArray caller(size);
    JavaArray own(size);
    while (true) {
        const ssize_t got = through_array_copy(own.data(), size, [&](char* p) { return ::recv(fd, p, size, 0); });
        if (got <= 0) return;
        std::memcpy(caller.data(), own.data(), static_cast<std::size_t>(got));
        keep(caller.data());
    }
}
