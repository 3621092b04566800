/*
 * Stands between the library and the system: a wrapped call is logged, then answered by the test's
 * hook or by the real function. The hooks, the log and the recording switch are process-wide state
 * that reset() brings back to a known start. HeapWatch plugs into the same hooks to follow malloc
 * and free, which are not logged. Tests then read the log through only() and calls_after_throw()
 * to check the order of calls.
 */
#include <jni.h>

#include "syscalls.h"

#include <cerrno>
#include <string>

namespace harness {

namespace {
// No lock guards these three, so wrapped calls and changes to the hooks belong on one thread at a
// time.
SystemHooks the_hooks;
std::vector<std::string> the_events;
bool recording = false;
}  // namespace

SystemHooks& hooks() { return the_hooks; }
std::vector<std::string>& events() { return the_events; }

void record(const std::string& event) {
    if (recording) {
        the_events.push_back(event);
    }
}

void set_recording(bool on) { recording = on; }

void reset() {
    the_hooks = SystemHooks{};
    the_events.clear();
    recording = true;
}

std::vector<std::string> only(const std::vector<std::string>& from, const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& event : from) {
        // With neither character present, find_first_of gives npos and the whole entry is the
        // name. "handleerrno errno=104" is matched as "handleerrno", but the full entry is kept,
        // number included.
        const std::string name = event.substr(0, event.find_first_of("( "));
        for (const std::string& wanted : names) {
            if (name == wanted) {
                kept.push_back(event);
                // Without the break, a name listed twice would keep the entry twice.
                break;
            }
        }
    }
    return kept;
}

// Only blocks handed out while the hooks are installed are tracked. A refused request raises
// `refused` but not `allocations`.
void HeapWatch::install() {
    hooks().malloc = [this](size_t size) -> void* {
        for (const size_t refused_size : refused_sizes) {
            if (size == refused_size) {
                ++refused;
                errno = ENOMEM;
                return nullptr;
            }
        }
        void* block = __real_malloc(size);
        ++allocations;
        live.push_back(block);
        return block;
    };
    hooks().free = [this](void* block) {
        // A block that is not in the list, such as null or one taken before install, is still
        // passed to the real free.
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (*it == block) {
                live.erase(it);
                break;
            }
        }
        __real_free(block);
        // Set after the real free, so a caller that reads errno too late finds ENOMEM in place of
        // its own error.
        if (free_clobbers_errno) {
            errno = ENOMEM;
        }
    };
}

std::vector<std::string> calls_after_throw() {
    std::vector<std::string> offending;
    bool thrown = false;
    for (const std::string& event : the_events) {
        // The flag is raised only after this test, so the first "Throw" is not listed itself but a
        // second one is. For "Throw", "DeleteLocalRef", "recv" the result is "recv".
        if (thrown && event != "DeleteLocalRef" && event.rfind("Release", 0) != 0) {
            offending.push_back(event);
        }
        thrown = thrown || event == "Throw";
    }
    return offending;
}

int fail_with(int error) {
    errno = error;
    return -1;
}

}  // namespace harness

using harness::hooks;
using harness::record;

// The hook runs in place of the real call; errno is whatever the hook (or the
// real call) left, untouched by the logging around it.
#define TARVEL_WRAP(result, name, params, args)                 \
    extern "C" result __wrap_##name params {                    \
        const int saved = errno;                                \
        record(#name);                                          \
        errno = saved;                                          \
        if (hooks().name) {                                     \
            return hooks().name args;                           \
        }                                                       \
        return __real_##name args;                              \
    }

// The name argument selects the hook member, the __real_ function and the log entry together, so a
// new wrap needs a SystemHooks member of exactly that name.
TARVEL_WRAP(int, socket, (int domain, int type, int protocol), (domain, type, protocol))
TARVEL_WRAP(int, bind, (int fd, const sockaddr* address, socklen_t length), (fd, address, length))
TARVEL_WRAP(int, listen, (int fd, int backlog), (fd, backlog))
TARVEL_WRAP(int, accept, (int fd, sockaddr* address, socklen_t* length), (fd, address, length))
TARVEL_WRAP(int, connect, (int fd, const sockaddr* address, socklen_t length), (fd, address, length))
TARVEL_WRAP(int, close, (int fd), (fd))
TARVEL_WRAP(int, shutdown, (int fd, int how), (fd, how))
TARVEL_WRAP(int, select, (int nfds, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout),
            (nfds, readable, writable, failed, timeout))
TARVEL_WRAP(int, ppoll, (pollfd * fds, nfds_t count, const timespec* timeout, const sigset_t* mask),
            (fds, count, timeout, mask))
// With _FORTIFY_SOURCE some optimisation levels call the checking variant
// of ppoll instead; it is the same wait to the tests.
extern "C" int __wrap___ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask,
                                  size_t /*fds_size*/) {
    // Going through the ppoll wrap logs the call as "ppoll" and runs the same hook, so a test need
    // not know which variant was linked.
    return __wrap_ppoll(fds, count, timeout, mask);
}
TARVEL_WRAP(ssize_t, recv, (int fd, void* buffer, size_t length, int flags), (fd, buffer, length, flags))
TARVEL_WRAP(ssize_t, send, (int fd, const void* buffer, size_t length, int flags), (fd, buffer, length, flags))
TARVEL_WRAP(ssize_t, sendmsg, (int fd, const msghdr* message, int flags), (fd, message, flags))
TARVEL_WRAP(ssize_t, recvmsg, (int fd, msghdr* message, int flags), (fd, message, flags))
TARVEL_WRAP(int, getsockopt, (int fd, int level, int name, void* value, socklen_t* length),
            (fd, level, name, value, length))

// The error path itself, so a test sees when it ran and which errno it found.
extern "C" void __wrap_handleerrno(JNIEnv* env) {
    // Read before the string is built, since building and logging it may allocate and change
    // errno, and put back for the real handler.
    const int error = errno;
    record("handleerrno errno=" + std::to_string(error));
    errno = error;
    __real_handleerrno(env);
}

extern "C" void* __wrap_malloc(size_t size) {
    if (hooks().malloc) {
        return hooks().malloc(size);
    }
    return __real_malloc(size);
}

extern "C" void __wrap_free(void* block) {
    if (hooks().free) {
        // The hook now owns the block and must free it itself; going on to the real free would
        // free it twice.
        hooks().free(block);
        return;
    }
    __real_free(block);
}
