// Link-time wraps of the system calls that the library makes. Each wrap logs
// its name while recording is on and then runs the test's hook, or the real
// call when no hook is set.
#pragma once

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_bind(int fd, const sockaddr* address, socklen_t length);
int __real_listen(int fd, int backlog);
int __real_accept(int fd, sockaddr* address, socklen_t* length);
int __real_connect(int fd, const sockaddr* address, socklen_t length);
int __real_close(int fd);
int __real_shutdown(int fd, int how);
int __real_select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout);
int __real_ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
ssize_t __real_send(int fd, const void* buffer, size_t length, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
int __real_getsockopt(int fd, int level, int name, void* value, socklen_t* length);
void __real_handleerrno(JNIEnv* env);
void* __real_malloc(size_t size);
void __real_free(void* block);
}

namespace harness {

struct SystemHooks {
    std::function<int(int, int, int)> socket;
    std::function<int(int, const sockaddr*, socklen_t)> bind;
    std::function<int(int, int)> listen;
    std::function<int(int, sockaddr*, socklen_t*)> accept;
    std::function<int(int, const sockaddr*, socklen_t)> connect;
    std::function<int(int)> close;
    std::function<int(int, int)> shutdown;
    std::function<int(int, fd_set*, fd_set*, fd_set*, timeval*)> select;
    std::function<int(pollfd*, nfds_t, const timespec*, const sigset_t*)> ppoll;
    std::function<ssize_t(int, void*, size_t, int)> recv;
    std::function<ssize_t(int, const void*, size_t, int)> send;
    std::function<ssize_t(int, const msghdr*, int)> sendmsg;
    std::function<ssize_t(int, msghdr*, int)> recvmsg;
    std::function<int(int, int, int, void*, socklen_t*)> getsockopt;
    // Not logged: the heap is watched by what the hooks record.
    std::function<void*(size_t)> malloc;
    std::function<void(void*)> free;
};

// The hooks of the running test; cleared (all real calls) by reset().
SystemHooks& hooks();

// One log for the wrapped system calls and the spied JNI functions, so a test
// can see their order. Entries are names such as "recv" or
// "ReleaseByteArrayElements(0)" or "handleerrno errno=9".
std::vector<std::string>& events();
void record(const std::string& event);
void set_recording(bool on);

// Clears the hooks and the log and turns recording on.
void reset();

// The entries of `from` whose name (the text before any '(' or ' ') is one of `names`.
std::vector<std::string> only(const std::vector<std::string>& from, const std::vector<std::string>& names);

// Watches the library's heap: every block it takes must be given back. It
// can refuse an allocation of a given size, and make free change errno.
struct HeapWatch {
    std::vector<void*> live;
    std::vector<size_t> refused_sizes;
    int refused = 0;
    int allocations = 0;
    bool free_clobbers_errno = false;

    HeapWatch() = default;
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;
    // The hooks point at this watch; they go with it.
    ~HeapWatch() {
        hooks().malloc = nullptr;
        hooks().free = nullptr;
    }

    void install();
};

// The logged calls after the exception was thrown (the first "Throw") other
// than DeleteLocalRef and the Release functions, which JNI allows then.
std::vector<std::string> calls_after_throw();

// Sets errno and returns -1, the way a failing system call ends.
int fail_with(int error);

}  // namespace harness
