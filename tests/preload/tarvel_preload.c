/* A preload for the Java reliability tests (LD_PRELOAD of a child JVM).
 *
 * It counts the heap calls that libtarvel itself makes, told apart from the
 * JVM's by their return address, and prints the balance when the process
 * exits. With TARVEL_PRELOAD_EINTR=1 in the environment it also makes every
 * other blocking socket call of libtarvel fail with EINTR before it reaches
 * the kernel, as a signal without SA_RESTART would; the gathered send's
 * sendmsg is left alone, since a gathered write is not repeated after EINTR.
 * With TARVEL_PRELOAD_PEERCRED_PAUSE_MS=N each SO_PEERCRED query of libtarvel
 * pauses N ms after it returns, which holds a credentials query open long
 * enough for another thread to close the socket in the middle of it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The glibc entry points behind the public heap functions. The wrappers below call them directly
   instead of looking up the next definition with dlsym, which may itself allocate and so re-enter
   the wrapper. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);

/* Half-open address range of libtarvel, filled in by find_library. While both are zero no address
   lies inside, so nothing is counted, failed or paused before the library is found. */
static _Atomic uintptr_t library_start;
static _Atomic uintptr_t library_end;

static atomic_long heap_allocations;
static atomic_long heap_frees;
/* Bytes are measured with malloc_usable_size on both sides, so a block adds and later subtracts
   the same amount even where that exceeds the size requested. */
static atomic_long live_bytes;
static atomic_long peak_live_bytes;

static int inject_eintr;
static int peercred_pause_ms;
/* The order must match call_names, because the same index also selects the counters below.
   CALL_KINDS stays last to give the array size. */
enum { ACCEPT, CONNECT, RECV, SEND, RECVMSG, SENDMSG, SELECT, PPOLL, CALL_KINDS };
static const char* const call_names[CALL_KINDS] = {"accept", "connect", "recv", "send",
                                                   "recvmsg", "sendmsg", "select", "ppoll"};
static atomic_long calls_seen[CALL_KINDS];
static atomic_long calls_failed[CALL_KINDS];

/* The caller must come from __builtin_return_address(0) evaluated in the wrapper itself; evaluated
   in here it would name the wrapper, not the code that called it. */
static int from_library(const void* caller) {
    const uintptr_t address = (uintptr_t)caller;
    return address >= atomic_load(&library_start) && address < atomic_load(&library_end);
}

static void count_allocation(void* pointer) {
    if (pointer == NULL) {
        return;
    }
    atomic_fetch_add(&heap_allocations, 1);
    /* atomic_fetch_add returns the total before the addition, so the size is added again to get
       the new one: with 100 bytes live and a block of 24, live is 124. */
    const long live = atomic_fetch_add(&live_bytes, (long)malloc_usable_size(pointer)) + (long)malloc_usable_size(pointer);
    long peak = atomic_load(&peak_live_bytes);
    /* Raises the peak without a lock. A failed exchange reloads peak with the current value, so
       the loop ends once the store succeeds or another thread has recorded a peak at least as
       high. */
    while (live > peak && !atomic_compare_exchange_weak(&peak_live_bytes, &peak, live)) {
    }
}

/* Must run before the block is really released, since it reads the block's size from the heap. */
static void count_free(void* pointer) {
    if (pointer == NULL) {
        return;
    }
    atomic_fetch_add(&heap_frees, 1);
    atomic_fetch_sub(&live_bytes, (long)malloc_usable_size(pointer));
}

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    if (from_library(__builtin_return_address(0))) {
        count_allocation(pointer);
    }
    return pointer;
}

void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    if (from_library(__builtin_return_address(0))) {
        count_allocation(pointer);
    }
    return pointer;
}

void* realloc(void* old, size_t size) {
    const int counted = from_library(__builtin_return_address(0));
    /* A realloc counts as one free plus one allocation. The old size has to be taken now, because
       the old block may be gone after the call. With a null old pointer only the allocation is
       counted. */
    if (counted) {
        count_free(old);
    }
    void* pointer = __libc_realloc(old, size);
    if (counted) {
        count_allocation(pointer);
    }
    return pointer;
}

void free(void* pointer) {
    if (from_library(__builtin_return_address(0))) {
        count_free(pointer);
    }
    __libc_free(pointer);
}

/* The address range of the loaded libtarvel.so, from its program headers. */
static int find_library(struct dl_phdr_info* info, size_t size, void* unused) {
    (void)size;
    (void)unused;
    const char* slash = strrchr(info->dlpi_name, '/');
    if (strcmp(slash != NULL ? slash + 1 : info->dlpi_name, "libtarvel.so") != 0) {
        return 0;
    }
    /* Starts as an empty range that each PT_LOAD segment widens. Segments at offsets 0 (size
       0x1000) and 0x2000 (size 0x800) give base to base + 0x2800, gaps included. */
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type == PT_LOAD) {
            const uintptr_t first = info->dlpi_addr + segment->p_vaddr;
            if (first < start) {
                start = first;
            }
            if (first + segment->p_memsz > end) {
                end = first + segment->p_memsz;
            }
        }
    }
    /* On the first load, end is still zero after this store, so other threads see an empty range
       until the second store completes it. */
    atomic_store(&library_start, start);
    atomic_store(&library_end, end);
    /* A nonzero result stops dl_iterate_phdr; the zero above moves on to the next object. */
    return 1;
}

/* The range can only be read once the library is mapped, so the search follows the real call. Heap
   calls made by the library's own initialisers during loading are therefore not counted. Later
   loads search again. */
void* dlopen(const char* file, int mode) {
    void* (*real_dlopen)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    void* handle = real_dlopen(file, mode);
    if (handle != NULL) {
        dl_iterate_phdr(find_library, NULL);
    }
    return handle;
}

/* True when this call of libtarvel is to fail with EINTR: every other one. */
static int fail_with_eintr(int kind, const void* caller) {
    if (!inject_eintr || !from_library(caller)) {
        return 0;
    }
    /* The counter's old value decides, so calls 0, 2 and 4 fail while 1 and 3 go through: five
       calls give failed=3. Each kind has its own counter, and a lone caller that repeats a failed
       call succeeds the second time. */
    if (atomic_fetch_add(&calls_seen[kind], 1) % 2 != 0) {
        return 0;
    }
    atomic_fetch_add(&calls_failed[kind], 1);
    errno = EINTR;
    return 1;
}

/* Finds the definition after this one in the search order, typed like the function's own
   declaration. Calling the plain name would recurse into the wrapper. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    if (fail_with_eintr(ACCEPT, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(accept)(fd, address, length);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (fail_with_eintr(CONNECT, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(connect)(fd, address, length);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    if (fail_with_eintr(RECV, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(recv)(fd, buffer, length, flags);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    if (fail_with_eintr(SEND, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(send)(fd, buffer, length, flags);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    if (fail_with_eintr(RECVMSG, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(recvmsg)(fd, message, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    /* Only messages carrying control data are candidates. The length test comes first, so a plain
       gathered send does not enter calls_seen or shift the alternation either. */
    if (message->msg_controllen > 0 && fail_with_eintr(SENDMSG, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(sendmsg)(fd, message, flags);
}

int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, struct timeval* timeout) {
    if (fail_with_eintr(SELECT, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(select)(count, readable, writable, failed, timeout);
}

int ppoll(struct pollfd* watched, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    if (fail_with_eintr(PPOLL, __builtin_return_address(0))) {
        return -1;
    }
    return NEXT(ppoll)(watched, count, timeout, mask);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
    const int result = NEXT(getsockopt)(fd, level, name, value, length);
    /* The query has already finished here, so the pause delays only the return of its result. Zero
       or a negative setting disables it. */
    if (peercred_pause_ms > 0 && level == SOL_SOCKET && name == SO_PEERCRED && from_library(__builtin_return_address(0))) {
        /* nanosleep may change errno, and the caller must see the value left by getsockopt. */
        const int saved = errno;
        /* Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. */
        const struct timespec pause = {peercred_pause_ms / 1000, (long)(peercred_pause_ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        errno = saved;
    }
    return result;
}

__attribute__((constructor)) static void start(void) {
    const char* setting = getenv("TARVEL_PRELOAD_EINTR");
    /* Only the exact value "1" switches the failures on; unset or anything else leaves the socket
       calls untouched. */
    inject_eintr = setting != NULL && strcmp(setting, "1") == 0;
    const char* pause = getenv("TARVEL_PRELOAD_PEERCRED_PAUSE_MS");
    peercred_pause_ms = pause != NULL ? atoi(pause) : 0;
}

/* One line each, on standard error, for the test to read. */
__attribute__((destructor)) static void report(void) {
    char line[256];
    /* library-found tells a run in which libtarvel made no heap calls from one in which it was
       never located, as both print zero counts. */
    int length = snprintf(line, sizeof line,
                          "tarvel-preload heap: allocations=%ld frees=%ld live-bytes=%ld peak-live-bytes=%ld library-found=%d\n",
                          atomic_load(&heap_allocations), atomic_load(&heap_frees), atomic_load(&live_bytes),
                          atomic_load(&peak_live_bytes), atomic_load(&library_end) != 0);
    if (write(STDERR_FILENO, line, (size_t)length) < 0) {
        return;
    }
    if (!inject_eintr) {
        return;
    }
    /* calls includes the failed ones, so the number that reached the real function is calls minus
       failed. */
    for (int kind = 0; kind < CALL_KINDS; ++kind) {
        length = snprintf(line, sizeof line, "tarvel-preload eintr: %s calls=%ld failed=%ld\n", call_names[kind],
                          atomic_load(&calls_seen[kind]), atomic_load(&calls_failed[kind]));
        if (write(STDERR_FILENO, line, (size_t)length) < 0) {
            return;
        }
    }
}
