// The same workloads as the Java benchmarks, with raw AF_UNIX system calls:
// what this machine can do at best. The "Copies" variants add what the JNI
// interface makes every call do: the VM copies the whole array into a heap
// block before the call and back out after it; the streaming ones also copy
// between the caller's array and one of the library's own, once per call. Every benchmark measures the
// process's CPU time too (both threads), reported per iteration.
#include <benchmark/benchmark.h>

#include "stream_copies.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A listener on a path in a fresh directory, one connection accepted from
// it, and a peer thread serving the accepted end. Closing the client ends
// the peer: its read sees end of stream, or its write fails with EPIPE.
class Fixture {
public:
    Fixture() {
        char pattern[] = "/tmp/tarvel-baseline-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
        directory_ = pattern;
        std::memset(&address_, 0, sizeof address_);
        address_.sun_family = AF_UNIX;
        const std::string path = directory_ + "/s";
        std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener_ == -1) fail("socket");
        if (::bind(listener_, address(), sizeof address_) == -1) fail("bind");
        if (::listen(listener_, 10) == -1) fail("listen");
        client = connect_one();
        server = ::accept(listener_, nullptr, nullptr);
        if (server == -1) fail("accept");
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    ~Fixture() {
        ::close(client);
        if (peer_.joinable()) peer_.join();
        ::close(server);
        ::close(listener_);
        ::unlink(address_.sun_path);
        ::rmdir(directory_.c_str());
    }

    template <typename Loop>
    void start_peer(Loop loop) {
        peer_ = std::thread([this, loop] { loop(server); });
    }

    int connect_one() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd == -1) fail("socket");
        if (::connect(fd, address(), sizeof address_) == -1) fail("connect");
        return fd;
    }

    int accept_one() const {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd == -1) fail("accept");
        return fd;
    }

    int client = -1;
    int server = -1;

private:
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

    std::string directory_;
    sockaddr_un address_{};
    int listener_ = -1;
    std::thread peer_;
};

void write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, length, 0);
        if (sent <= 0) fail("send");
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

void drain(int fd, std::size_t buffer_size, bool with_copies) {
    if (with_copies) {
        drain_through_copies(fd, buffer_size);
        return;
    }
    std::vector<char> buffer(buffer_size);
    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
}

// With with_copies both ends pay, per send and per receive, what a JNI call
// on a one-byte Java array costs besides the system call.
template <bool with_copies>
void PingPong(benchmark::State& state) {
    auto send_one = [](int fd, char* one) {
        return with_copies ? through_array_copy(one, 1, [&](char* p) { return ::send(fd, p, 1, 0); })
                           : ::send(fd, one, 1, 0);
    };
    auto recv_one = [](int fd, char* one) {
        return with_copies ? through_array_copy(one, 1, [&](char* p) { return ::recv(fd, p, 1, 0); })
                           : ::recv(fd, one, 1, 0);
    };
    Fixture fixture;
    fixture.start_peer([&](int fd) {
        char echo = 0;
        while (recv_one(fd, &echo) == 1) {
            if (send_one(fd, &echo) != 1) return;
        }
    });
    char one = 0;
    for (auto _ : state) {
        ++one;
        if (send_one(fixture.client, &one) != 1) fail("send");
        if (recv_one(fixture.client, &one) != 1) fail("recv");
    }
    state.SetItemsProcessed(state.iterations());
}

template <bool with_copies>
void Streaming(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Fixture fixture;
    fixture.start_peer([size](int fd) { drain(fd, size, with_copies); });
    std::vector<char> array(size, 'x');
    JavaArray java_array(with_copies ? size : 0, 'x');
    JavaArray scratch(with_copies ? size : 0);
    for (auto _ : state) {
        if constexpr (with_copies) {
            send_through_copies(fixture.client, java_array, scratch, size);
        } else {
            write_all(fixture.client, array.data(), size);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// connect, accept, close both; with shutdown_first, each close is preceded
// by shutdown(SHUT_RDWR), as a close that must wake blocked threads does.
// With multithreaded, another thread lives (and waits) meanwhile: the kernel
// then takes the slower paths of a process whose descriptor table is shared,
// as in any Java VM.
template <bool shutdown_first, bool multithreaded = false>
void ConnectAccept(benchmark::State& state) {
    Fixture fixture;
    if constexpr (multithreaded) {
        fixture.start_peer([](int fd) {
            char ignored = 0;
            while (::recv(fd, &ignored, 1, 0) > 0) {
            }
        });
    }
    for (auto _ : state) {
        const int client = fixture.connect_one();
        const int accepted = fixture.accept_one();
        if constexpr (shutdown_first) ::shutdown(client, SHUT_RDWR);
        ::close(client);
        if constexpr (shutdown_first) ::shutdown(accepted, SHUT_RDWR);
        ::close(accepted);
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr std::size_t gathered_arrays = 1024;
constexpr std::size_t gathered_array_size = 100;

// One sendmsg of 1024 vectors (and more if the kernel takes part), with or
// without the per-array copies and the SO_SNDBUF query of a JNI gathered send.
template <bool with_copies>
void GatheredWrite(benchmark::State& state) {
    Fixture fixture;
    fixture.start_peer([](int fd) { drain(fd, 1 << 16, false); });
    std::vector<std::vector<char>> arrays(gathered_arrays, std::vector<char>(gathered_array_size, 'x'));
    std::vector<iovec> vectors(gathered_arrays);
    std::vector<char*> blocks(gathered_arrays);
    for (auto _ : state) {
        if constexpr (with_copies) {
            int limit = 0;
            socklen_t length = sizeof limit;
            ::getsockopt(fixture.client, SOL_SOCKET, SO_SNDBUF, &limit, &length);
            benchmark::DoNotOptimize(limit);
        }
        for (std::size_t i = 0; i < gathered_arrays; ++i) {
            char* base = arrays[i].data();
            if constexpr (with_copies) {
                base = static_cast<char*>(std::malloc(gathered_array_size));
                std::memcpy(base, arrays[i].data(), gathered_array_size);
                blocks[i] = base;
            }
            vectors[i] = {base, gathered_array_size};
        }
        std::size_t first = 0;
        msghdr header{};
        while (first < gathered_arrays) {
            header.msg_iov = vectors.data() + first;
            header.msg_iovlen = gathered_arrays - first;
            ssize_t sent = ::sendmsg(fixture.client, &header, 0);
            if (sent <= 0) fail("sendmsg");
            // Step past what went out; a partly sent vector is cut, not lost.
            while (sent > 0) {
                auto taken = static_cast<std::size_t>(sent);
                if (taken >= vectors[first].iov_len) {
                    sent -= static_cast<ssize_t>(vectors[first].iov_len);
                    ++first;
                } else {
                    vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + taken;
                    vectors[first].iov_len -= taken;
                    sent = 0;
                }
            }
        }
        if constexpr (with_copies) {
            for (std::size_t i = 0; i < gathered_arrays; ++i) {
                std::memcpy(arrays[i].data(), blocks[i], gathered_array_size);
                std::free(blocks[i]);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gathered_arrays * gathered_array_size));
}

void SingleWrites(benchmark::State& state) {
    Fixture fixture;
    fixture.start_peer([](int fd) { drain(fd, 1 << 16, false); });
    std::vector<std::vector<char>> arrays(gathered_arrays, std::vector<char>(gathered_array_size, 'x'));
    for (auto _ : state) {
        for (auto& array : arrays) write_all(fixture.client, array.data(), array.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gathered_arrays * gathered_array_size));
}

constexpr std::size_t small_read = 100;

// One recv of 100 bytes into an array of range(0) bytes; with copies, the
// whole array goes in and out as a JNI call on it would make it.
template <bool with_copies>
void SmallRead(benchmark::State& state) {
    const auto array_size = static_cast<std::size_t>(state.range(0));
    Fixture fixture;
    fixture.start_peer([](int fd) {
        std::vector<char> chunk(1 << 16, 'x');
        while (::send(fd, chunk.data(), chunk.size(), 0) > 0) {
        }
    });
    std::vector<char> array(with_copies ? 0 : array_size);
    JavaArray java_array(with_copies ? array_size : 0);
    for (auto _ : state) {
        const ssize_t got = with_copies
            ? through_array_copy(java_array.data(), array_size, [&](char* p) { return ::recv(fixture.client, p, small_read, 0); })
            : ::recv(fixture.client, array.data(), small_read, 0);
        if (got <= 0) fail("recv");
    }
    state.SetItemsProcessed(state.iterations());
}

// The ceiling's copies alone, with no call between: what the streaming
// ceiling adds per call, to hold against System.arraycopy in the JVM.
void ArrayCopies(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    JavaArray array(size, 'x');
    for (auto _ : state) {
        through_array_copy(array.data(), size, [](char* p) {
            benchmark::DoNotOptimize(p);
            return ssize_t{0};
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// poll(fd, POLLOUT, 0) on a connected socket with room to write: what the
// kernel alone costs of the Java side's Libc.poll (LibcCalls.pollNow).
void PollNow(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        pollfd descriptor{fixture.client, POLLOUT, 0};
        if (::poll(&descriptor, 1, 0) != 1) fail("poll");
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(PingPong<false>)->Name("PingPong")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(PingPong<true>)->Name("PingPongCopies")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Streaming<false>)->Name("Streaming")->Arg(8192)->Arg(65536)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Streaming<true>)->Name("StreamingCopies")->Arg(8192)->Arg(65536)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ConnectAccept<false>)->Name("ConnectAccept")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ConnectAccept<true>)->Name("ConnectAcceptShutdown")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ConnectAccept<true, true>)->Name("ConnectAcceptShutdownThreaded")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(GatheredWrite<false>)->Name("GatheredWrite")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(GatheredWrite<true>)->Name("GatheredWriteCopies")->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(SingleWrites)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(SmallRead<false>)->Name("SmallRead")->Arg(16 << 20)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(SmallRead<true>)->Name("SmallReadCopies")->Arg(100)->Arg(16 << 20)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ArrayCopies)->Arg(8192)->Arg(65536)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(PollNow)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
    // A peer that writes to a closed connection gets EPIPE instead of dying.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
