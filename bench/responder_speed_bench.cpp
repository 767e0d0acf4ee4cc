// tarnelo-lookup beside dnsperf against one responder on every loopback address: dnsperf sends
// N MX questions to one address, then tarnelo-lookup asks N distinct addresses once each, in
// one run. Reported: both rates of questions per second and their ratio, the share of
// questions answered, and the tool's kernel time as a share of its CPU time (as /usr/bin/time
// gives them). The responder is Knot with 4 UDP workers bound to 0.0.0.0, or the bench's own
// wildcard responder (4 threads on SO_REUSEPORT sockets, batched reads and writes), chosen by
// the benchmark's name. Beside them, a run where every server is silent: its CPU time as a
// share of its wall time, which busy polling would drive towards 1. Needs root and a private
// network namespace: run bench/speed.sh.

#include "ReplySource.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

const std::string Folder = "/tmp/tarnelo-speed";

// The i-th of up to 1,000,000 addresses, 127.2.0.1 - 127.17.249.250.
std::string Address(size_t i) {
    return "127." + std::to_string(2 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
           std::to_string(i % 250 + 1);
}

// The question name's end in a query: the offset past its type and class, or 0.
size_t QuestionEnd(const char* query, size_t size) {
    size_t end = 12;
    while (end < size && query[end] != 0) {
        end += 1 + static_cast<unsigned char>(query[end]);
    }
    end += 5;
    return size >= 12 && end <= size ? end : 0;
}

// Answers every question with one MX record (10 mail.mx.test.), from the address it was asked
// at. One socket per thread on INADDR_ANY port 53 shares the queries through SO_REUSEPORT.
class TWildcardResponder {
public:
    explicit TWildcardResponder(int threads) {
        for (int t = 0; t < threads; ++t) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            const int big = 32 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                throw std::runtime_error("bind port 53 (run as root in bench/speed.sh)");
            }
            FFds.push_back(fd);
        }
        for (const int fd : FFds) {
            FThreads.emplace_back([this, fd] { Serve(fd); });
        }
    }
    TWildcardResponder(const TWildcardResponder&) = delete;
    TWildcardResponder& operator=(const TWildcardResponder&) = delete;
    ~TWildcardResponder() {
        FStop = true;
        for (std::thread& t : FThreads) {
            t.join();
        }
        for (const int fd : FFds) {
            ::close(fd);
        }
    }

private:
    static constexpr size_t Batch = 64;
    struct TSlot {
        std::array<char, 512> In;
        std::array<char, 600> Out;
        std::array<char, 64> Control;
        std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> OutControl;
        sockaddr_in From;
        iovec InPart;
        iovec OutPart;
    };

    // Builds slot's answer into a message to send; false when the query is not one.
    static bool Answer(TSlot& s, size_t size, socklen_t fromLength, msghdr& in, msghdr& out) {
        const size_t end = QuestionEnd(s.In.data(), size);
        if (end == 0) {
            return false;
        }
        static const char record[] = "\xC0\x0C\0\x0F\0\x01\0\0\x01\x2C\0\x09\0\x0A\x04mail"
                                     "\xC0\x0C";
        std::memcpy(s.Out.data(), s.In.data(), end);
        s.Out[2] = static_cast<char>(0x85);
        s.Out[3] = static_cast<char>(0x80);
        std::memcpy(s.Out.data() + 6, "\0\1\0\0\0\0", 6);
        std::memcpy(s.Out.data() + end, record, sizeof record - 1);
        s.OutPart = {s.Out.data(), end + sizeof record - 1};
        in_addr to{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&in); c != nullptr; c = CMSG_NXTHDR(&in, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            }
        }
        out = {};
        out.msg_name = &s.From;
        out.msg_namelen = fromLength;
        out.msg_iov = &s.OutPart;
        out.msg_iovlen = 1;
        out.msg_control = s.OutControl.data();
        out.msg_controllen = s.OutControl.size();
        SetReplySource(out, to);
        return true;
    }

    void Serve(int fd) {
        auto slots = std::make_unique<std::array<TSlot, Batch>>();
        std::array<mmsghdr, Batch> in{};
        std::array<mmsghdr, Batch> out{};
        while (!FStop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < Batch; ++i) {
                TSlot& s = (*slots)[i];
                s.InPart = {s.In.data(), s.In.size()};
                in[i].msg_hdr = {};
                in[i].msg_hdr.msg_name = &s.From;
                in[i].msg_hdr.msg_namelen = sizeof s.From;
                in[i].msg_hdr.msg_iov = &s.InPart;
                in[i].msg_hdr.msg_iovlen = 1;
                in[i].msg_hdr.msg_control = s.Control.data();
                in[i].msg_hdr.msg_controllen = s.Control.size();
            }
            const int got = ::recvmmsg(fd, in.data(), Batch, MSG_DONTWAIT, nullptr);
            unsigned answers = 0;
            for (int i = 0; i < got; ++i) {
                TSlot& s = (*slots)[static_cast<size_t>(i)];
                if (Answer(s, in[i].msg_len, in[i].msg_hdr.msg_namelen, in[i].msg_hdr,
                           out[answers].msg_hdr)) {
                    ++answers;
                }
            }
            for (unsigned sent = 0; sent < answers;) {
                const int n = ::sendmmsg(fd, out.data() + sent, answers - sent, 0);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<unsigned>(n);
            }
        }
    }

    std::vector<int> FFds;
    std::atomic<bool> FStop{false};
    std::vector<std::thread> FThreads;
};

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

int Wait(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether 127.2.0.1 answers an MX question within about 5 s.
bool Answers() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = ::inet_addr(Address(0).c_str());
    static const char query[] = "\x12\x34\x01\0\0\x01\0\0\0\0\0\0\x02mx\x04test\0\0\x0F\0\x01";
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        ::sendto(fd, query, sizeof query - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        char reply[512];
        answered = ::poll(&p, 1, 100) > 0 && ::recv(fd, reply, sizeof reply, 0) > 12;
    }
    ::close(fd);
    return answered;
}

// Knot on every loopback address, serving mx.test with one MX record.
class TKnot {
public:
    TKnot() {
        std::ofstream(Folder + "/mx.test.zone")
            << "$TTL 300\n@ SOA ns.mx.test. admin.mx.test. 1 3600 600 86400 300\n"
               "@ NS ns.mx.test.\n@ MX 10 mail.mx.test.\nns A 127.0.0.1\nmail A 127.0.0.1\n";
        std::ofstream(Folder + "/knot.conf")
            << "server:\n  listen: 0.0.0.0@53\n  udp-workers: 4\n  tcp-workers: 1\n"
               "  background-workers: 1\n  rundir: "
            << Folder << "\ndatabase:\n  storage: " << Folder
            << "\nzone:\n  - domain: mx.test\n    file: " << Folder
            << "/mx.test.zone\nlog:\n  - target: stderr\n    any: error\n";
        FPid = Spawn({"knotd", "-c", Folder + "/knot.conf"}, "/dev/null", Folder + "/knot.log");
        if (!Answers()) {
            throw std::runtime_error("knotd does not answer: " + Slurp(Folder + "/knot.log"));
        }
    }
    TKnot(const TKnot&) = delete;
    TKnot& operator=(const TKnot&) = delete;
    ~TKnot() {
        ::kill(FPid, SIGTERM);
        Wait(FPid);
    }

private:
    pid_t FPid = -1;
};

// A number after label in text, or 0.
double NumberAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + label.size());
}

struct TSide {
    double Qps = 0;
    double Answered = 0; // share
    double KernelShare = 0;
    double CpuS = 0; // user and system
    double WallS = 0;
    double PeakMiB = 0;
};

// dnsperf at its best: the highest rate among a few settings (outstanding questions, clients,
// threads) at which it got at least 99.9 % of its answers, or failing that the best share.
TSide RunDnsperf(size_t count) {
    const std::string questions = Folder + "/questions.txt";
    {
        std::ofstream file(questions);
        for (size_t i = 0; i < count; ++i) {
            file << "mx.test MX\n";
        }
    }
    const std::vector<std::vector<std::string>> settings = {{"-q", "100"},
                                                            {"-q", "1000"},
                                                            {"-q", "1000", "-c", "4", "-T", "2"},
                                                            {"-q", "10000", "-c", "4", "-T", "2"}};
    TSide best;
    for (const auto& extra : settings) {
        std::vector<std::string> args = {"dnsperf", "-s", Address(0), "-d", questions,
                                         "-n",      "1",  "-t",       "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        Wait(Spawn(args, Folder + "/dnsperf.out", Folder + "/dnsperf.err"));
        const std::string report = Slurp(Folder + "/dnsperf.out");
        TSide side;
        side.Qps = NumberAfter(report, "Queries per second:");
        side.Answered = NumberAfter(report, "Queries completed:") / static_cast<double>(count);
        const bool whole = side.Answered >= 0.999;
        const bool bestWhole = best.Answered >= 0.999;
        if ((whole && (!bestWhole || side.Qps > best.Qps)) ||
            (!whole && !bestWhole && side.Answered > best.Answered)) {
            best = side;
        }
    }
    return best;
}

struct TTimes {
    double WallS = 0;
    double UserS = 0;
    double SystemS = 0;
    double PeakMiB = 0;
};

// Runs tarnelo-lookup with args under /usr/bin/time; its output goes to lookup.out.
TTimes TimeLookup(const std::vector<std::string>& args) {
    const std::string times = Folder + "/time.txt";
    std::vector<std::string> command = {"/usr/bin/time", "-o",          times, "-f",
                                        "%e %U %S %M",   TARNELO_LOOKUP};
    command.insert(command.end(), args.begin(), args.end());
    Wait(Spawn(command, Folder + "/lookup.out", Folder + "/lookup.err"));
    // Its last line: a run with servers that differ or stay silent exits non-zero, which
    // /usr/bin/time says on a line of its own first.
    std::string text = Slurp(times);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::istringstream figures(text.substr(text.rfind('\n') + 1));
    TTimes t;
    double peakKiB = 0;
    figures >> t.WallS >> t.UserS >> t.SystemS >> peakKiB;
    t.PeakMiB = peakKiB / 1024;
    return t;
}

TSide RunLookup(size_t count) {
    const std::string list = Folder + "/servers.txt";
    {
        std::ofstream file(list);
        for (size_t i = 0; i < count; ++i) {
            file << Address(i) << '\n';
        }
    }
    const TTimes t = TimeLookup({"--timeout", "1000", "-f", list, "mx.test"});
    std::ifstream out(Folder + "/lookup.out");
    double answered = 0;
    for (std::string line; std::getline(out, line);) {
        answered += line == "mail.mx.test" ? 1 : 0;
    }
    TSide side;
    side.WallS = t.WallS;
    side.Qps = t.WallS > 0 ? static_cast<double>(count) / t.WallS : 0;
    side.Answered = answered / static_cast<double>(count);
    side.CpuS = t.UserS + t.SystemS;
    side.KernelShare = side.CpuS > 0 ? t.SystemS / side.CpuS : 0;
    side.PeakMiB = t.PeakMiB;
    return side;
}

template <class TResponder> void BM_SideBySide(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    ::mkdir(Folder.c_str(), 0700);
    std::unique_ptr<TResponder> responder;
    if constexpr (std::is_same_v<TResponder, TWildcardResponder>) {
        responder = std::make_unique<TResponder>(4);
    } else {
        responder = std::make_unique<TResponder>();
    }
    TSide dnsperf;
    TSide lookup;
    for (auto _ : state) {
        dnsperf = RunDnsperf(count);
        lookup = RunLookup(count);
        state.SetIterationTime(lookup.WallS);
    }
    state.counters["dnsperf_qps"] = dnsperf.Qps;
    state.counters["dnsperf_answered"] = dnsperf.Answered;
    state.counters["lookup_qps"] = lookup.Qps;
    state.counters["lookup_answered"] = lookup.Answered;
    state.counters["ratio"] = dnsperf.Qps > 0 ? lookup.Qps / dnsperf.Qps : 0;
    state.counters["kernel_share"] = lookup.KernelShare;
    // Below 1 while the tool waits on the responder rather than on itself.
    state.counters["lookup_cpu_per_wall"] = lookup.WallS > 0 ? lookup.CpuS / lookup.WallS : 0;
    state.counters["peak_MiB"] = lookup.PeakMiB;
}

// count sockets on the list's addresses that take the queries and never read them; the tool
// waits out the default time limit.
void BM_AllSilent(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    ::mkdir(Folder.c_str(), 0700);
    std::vector<int> silent;
    const std::string list = Folder + "/silent.txt";
    {
        std::ofstream file(list);
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            sin.sin_addr.s_addr = ::inet_addr(Address(i).c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                throw std::runtime_error("bind " + Address(i));
            }
            silent.push_back(fd);
            file << Address(i) << '\n';
        }
    }
    double share = 0;
    for (auto _ : state) {
        const TTimes t = TimeLookup({"-f", list, "mx.test"});
        state.SetIterationTime(t.WallS);
        share = t.WallS > 0 ? (t.UserS + t.SystemS) / t.WallS : 0;
    }
    state.counters["cpu_share"] = share;
    for (const int fd : silent) {
        ::close(fd);
    }
}

} // namespace

BENCHMARK_TEMPLATE(BM_SideBySide, TWildcardResponder)
    ->Arg(200000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_TEMPLATE(BM_SideBySide, TKnot)
    ->Arg(200000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK(BM_AllSilent)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
