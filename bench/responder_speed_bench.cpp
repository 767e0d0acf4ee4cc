// tarnelo-lookup beside dnsperf against one responder on every loopback address: dnsperf sends
// N MX questions to one address, then tarnelo-lookup asks N distinct addresses once each, in
// one run. Reported: both rates of questions per second and their ratio, the share of
// questions answered, and the tool's kernel time as a share of its CPU time (as /usr/bin/time
// gives them). The responder is Knot with 4 UDP workers bound to 0.0.0.0, or the bench's own
// wildcard responder (4 threads on SO_REUSEPORT sockets, batched reads and writes), chosen by
// the benchmark's name. Beside them, a run where every server is silent: its CPU time as a
// share of its wall time, which busy polling would drive towards 1. Needs root and a private
// network namespace: run bench/speed.sh.

#include "BenchChild.h"
#include "WildcardResponder.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    return StartChild(args, "/dev/null", out, err);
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
    double OneThreadQps = 0; // dnsperf on one thread, as the tool's loop is
    double Answered = 0;     // share
    double KernelShare = 0;
    double CpuS = 0; // user and system
    double WallS = 0;
    double PeakMiB = 0;
};

// dnsperf at its best: the highest rate among a few settings (outstanding questions, clients,
// threads) at which it got at least 99.9 % of its answers, or failing that the best share;
// beside it, the best such rate on one thread.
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
        const bool oneThread = extra.size() == 2;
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
            const double oneThreadQps = best.OneThreadQps;
            best = side;
            best.OneThreadQps = oneThreadQps;
        }
        if (oneThread && whole) {
            best.OneThreadQps = std::max(best.OneThreadQps, side.Qps);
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
    state.counters["ratio_1thread"] =
        dnsperf.OneThreadQps > 0 ? lookup.Qps / dnsperf.OneThreadQps : 0;
    state.counters["kernel_share"] = lookup.KernelShare;
    // Below 1 while the tool waits on the responder rather than on itself.
    state.counters["lookup_cpu_per_wall"] = lookup.WallS > 0 ? lookup.CpuS / lookup.WallS : 0;
    state.counters["peak_MiB"] = lookup.PeakMiB;
}

// The text run's peak memory through a responder that leaves every tenth address silent:
// what the tool holds should follow the servers in flight, not the length of the list.
void BM_MemoryOfLongList(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    ::mkdir(Folder.c_str(), 0700);
    TWildcardResponder responder(4, true);
    TSide lookup;
    for (auto _ : state) {
        lookup = RunLookup(count);
        state.SetIterationTime(lookup.WallS);
    }
    state.counters["peak_MiB"] = lookup.PeakMiB;
    state.counters["lookup_answered"] = lookup.Answered;
    state.counters["lookup_qps"] = lookup.Qps;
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

BENCHMARK(BM_MemoryOfLongList)
    ->Arg(100000)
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
