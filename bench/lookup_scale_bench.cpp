// tarnelo-lookup against ten thousand servers on loopback, 3,000 of which never answer, with a
// time limit of 1000 ms: the whole process's wall time and peak memory, in the default mode and
// with the window's thread-per-server path (--pane -j 1024) beside it; and the peak memory as the
// number of silent servers in flight grows. One wildcard UDP responder answers for every
// 127.0.0.0/8 address it is asked at; sockets bound to the silent addresses never read. Needs
// root and a private network namespace: run bench/scale.sh.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Address(int block, int i) {
    return "127." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
           std::to_string(i % 250 + 1);
}

// A UDP socket bound to address, port 53, that other sockets may share.
int BoundAt53(in_addr_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        throw std::runtime_error("bind port 53 (run as root in bench/scale.sh)");
    }
    return fd;
}

// Answers every query with one MX record, from the address the query was sent to.
class TWildcardResponder {
public:
    TWildcardResponder() {
        FFd = BoundAt53(INADDR_ANY);
        const int one = 1;
        ::setsockopt(FFd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        const int big = 8 << 20;
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        timeval tick{0, 50000};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        FThread = std::thread([this] { Run(); });
    }
    ~TWildcardResponder() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }

private:
    void Run() {
        char buffer[4096];
        char control[256];
        while (!FStop) {
            sockaddr_in from{};
            iovec iov{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(FFd, &msg, 0);
            if (got < 12) {
                continue;
            }
            in_addr to{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
                }
            }
            size_t end = 12;
            while (end < static_cast<size_t>(got) && buffer[end] != 0) {
                end += 1 + static_cast<unsigned char>(buffer[end]);
            }
            end += 5;
            if (end > static_cast<size_t>(got)) {
                continue;
            }
            std::string reply(buffer, end);
            reply[2] = static_cast<char>(0x81);
            reply[3] = static_cast<char>(0x80);
            reply.replace(6, 6, std::string("\0\1\0\0\0\0", 6));
            reply += std::string("\xC0\x0C\0\x0F\0\x01\0\0\x01\x2C\0\x0F\0\x0A\x02mx\x07"
                                 "example\0",
                                 27);
            char outControl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            iovec out{reply.data(), reply.size()};
            msghdr answer{};
            answer.msg_name = &from;
            answer.msg_namelen = sizeof from;
            answer.msg_iov = &out;
            answer.msg_iovlen = 1;
            answer.msg_control = outControl;
            answer.msg_controllen = sizeof outControl;
            cmsghdr* c = CMSG_FIRSTHDR(&answer);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst = to;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            ::sendmsg(FFd, &answer, 0);
        }
    }

    int FFd = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Sockets bound to the silent addresses: they take the queries and never read them.
class TSilentServers {
public:
    explicit TSilentServers(int count) {
        for (int i = 0; i < count; ++i) {
            FFds.push_back(BoundAt53(::inet_addr(Address(1, i).c_str())));
        }
    }
    ~TSilentServers() {
        for (const int fd : FFds) {
            ::close(fd);
        }
    }

private:
    std::vector<int> FFds;
};

struct TRunFigures {
    double WallS = 0;
    double PeakMiB = 0;
};

TRunFigures RunTool(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    TRunFigures f;
    f.WallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.PeakMiB = usage.ru_maxrss / 1024.0;
    return f;
}

std::string ServerList(int answering, int silent) {
    const std::string path = "/tmp/tarnelo-scale-servers.txt";
    std::ofstream list(path);
    // Silent ones spread through the list, as in real lists.
    for (int a = 0, s = 0; a < answering || s < silent;) {
        if (s < silent && (a >= answering || s * answering <= a * silent)) {
            list << Address(1, s++) << '\n';
        } else {
            list << Address(2, a++) << '\n';
        }
    }
    return path;
}

void Report(benchmark::State& state, const std::vector<TRunFigures>& runs) {
    double peak = 0;
    for (const auto& r : runs) {
        peak = std::max(peak, r.PeakMiB);
    }
    state.counters["peak_MiB"] = peak;
}

void BM_TenThousandServers(benchmark::State& state, std::vector<std::string> extra) {
    const TWildcardResponder responder;
    const TSilentServers silent(3000);
    const std::string list = ServerList(7000, 3000);
    std::vector<std::string> args = {TARNELO_LOOKUP, "--timeout", "1000", "-f", list};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("example.org");
    std::vector<TRunFigures> runs;
    for (auto _ : state) {
        runs.push_back(RunTool(args));
        state.SetIterationTime(runs.back().WallS);
    }
    Report(state, runs);
}

void BM_SilentServersInFlight(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const TSilentServers silent(count);
    const std::string list = ServerList(0, count);
    std::vector<TRunFigures> runs;
    for (auto _ : state) {
        runs.push_back(RunTool({TARNELO_LOOKUP, "--timeout", "300", "-f", list, "example.org"}));
        state.SetIterationTime(runs.back().WallS);
    }
    Report(state, runs);
    state.counters["KiB_per_server"] = runs.back().PeakMiB * 1024.0 / count;
}

} // namespace

BENCHMARK_CAPTURE(BM_TenThousandServers, default_mode, std::vector<std::string>{})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_TenThousandServers, pane_threads_j1024,
                  std::vector<std::string>{"--pane", "-j", "1024"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SilentServersInFlight)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
