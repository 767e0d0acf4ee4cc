// tarnelo-lookup against ten thousand servers on loopback, 3,000 of which never answer, with a
// time limit of 1000 ms: the whole process's wall time and peak memory, in the default mode and
// with the window's thread-per-server path (--pane -j 1024) beside it; and the peak memory as the
// number of silent servers in flight grows. One wildcard UDP responder answers for every
// 127.0.0.0/8 address it is asked at; sockets bound to the silent addresses never read. Needs
// root and a private network namespace: run bench/scale.sh.

#include "ReplySource.h"
#include "SecureServers.h"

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
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The i-th address of a block of 62,500; a block number past 1 takes the next blocks too, so
// a million servers fit in 127.2.0.1 - 127.17.249.250.
std::string Address(int block, int i) {
    return "127." + std::to_string(block + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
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
    // truncate: every answer carries TC; dropPercent: that share of the queries, at random, get
    // no answer at all.
    explicit TWildcardResponder(bool truncate = false, int dropPercent = 0)
        : FTruncate(truncate), FDropPercent(dropPercent) {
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
    // Queries taken so far.
    size_t Queries() const { return FQueries; }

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
            if (got >= 12) {
                ++FQueries;
            }
            if (got < 12 ||
                (FDropPercent > 0 && static_cast<int>(FRandom() % 100) < FDropPercent)) {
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
            reply[2] = static_cast<char>(FTruncate ? 0x83 : 0x81);
            reply[3] = static_cast<char>(0x80);
            reply.replace(6, 6, std::string("\0\1\0\0\0\0", 6));
            reply += std::string("\xC0\x0C\0\x0F\0\x01\0\0\x01\x2C\0\x0E\0\x0A\x02mx\x07"
                                 "example\0",
                                 26);
            char outControl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            iovec out{reply.data(), reply.size()};
            msghdr answer{};
            answer.msg_name = &from;
            answer.msg_namelen = sizeof from;
            answer.msg_iov = &out;
            answer.msg_iovlen = 1;
            answer.msg_control = outControl;
            answer.msg_controllen = sizeof outControl;
            SetReplySource(answer, to);
            ::sendmsg(FFd, &answer, 0);
        }
    }

    bool FTruncate;
    int FDropPercent;
    std::minstd_rand FRandom{20261217};
    std::atomic<size_t> FQueries{0};
    int FFd = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Over TCP on every loopback address: the query's answer of about 63 KB, 240 MX records with
// long names, for each of count connections. Every answer but its last byte goes out first, so
// that the client holds them all at once; then the last bytes. (Over UDP the wildcard
// responder's answer carries TC when made with truncate set.)
class TBigTcpResponder {
public:
    explicit TBigTcpResponder(int count) : FCount(count) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        if (::bind(FFd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(FFd, 4096) != 0) {
            throw std::runtime_error("bind TCP port 53 (run as root in bench/scale.sh)");
        }
        timeval tick{0, 50000};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        FThread = std::thread([this] { Run(); });
    }
    ~TBigTcpResponder() {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    static constexpr size_t AnswerBytes = 240 * (12 + 2 + 4 * 62 + 1);

private:
    static bool SendAll(int fd, const char* data, size_t size) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void Run() {
        std::vector<std::pair<int, char>> held; // each connection and its answer's last byte
        int idle = 0;
        while (!FStop) {
            const int conn = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                // All in, or no more coming: let every held answer end.
                if (!held.empty() && (static_cast<int>(held.size()) >= FCount || ++idle > 10)) {
                    for (const auto& [fd, last] : held) {
                        SendAll(fd, &last, 1);
                        ::close(fd);
                    }
                    held.clear();
                }
                continue;
            }
            idle = 0;
            // An accepted socket inherits the listener's short tick; the query may take longer.
            timeval patient{5, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
            std::string in;
            char chunk[512];
            while (in.size() < 2 || in.size() < 2u + ((static_cast<unsigned char>(in[0]) << 8) |
                                                      static_cast<unsigned char>(in[1]))) {
                const ssize_t got = ::recv(conn, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    break;
                }
                in.append(chunk, static_cast<size_t>(got));
            }
            if (in.size() > 14) {
                const std::string reply = Answer(in.substr(2));
                std::string framed = {static_cast<char>(reply.size() >> 8),
                                      static_cast<char>(reply.size() & 0xFF)};
                framed += reply;
                if (SendAll(conn, framed.data(), framed.size() - 1)) {
                    held.emplace_back(conn, framed.back());
                    continue;
                }
            }
            ::close(conn);
        }
        for (const auto& entry : held) {
            ::close(entry.first);
        }
    }

    // The question, then 240 MX records whose hosts are four labels of 61 bytes.
    static std::string Answer(const std::string& query) {
        size_t end = 12;
        while (end < query.size() && query[end] != 0) {
            end += 1 + static_cast<unsigned char>(query[end]);
        }
        end += 5;
        std::string reply = query.substr(0, std::min(end, query.size()));
        reply[2] = static_cast<char>(0x81);
        reply[3] = static_cast<char>(0x80);
        reply.replace(6, 6, std::string("\0\xF0\0\0\0\0", 6));
        for (int r = 0; r < 240; ++r) {
            std::string host;
            for (int l = 0; l < 4; ++l) {
                host += static_cast<char>(61);
                host += std::string(59, static_cast<char>('e' + l)) +
                        static_cast<char>('a' + r / 26) + static_cast<char>('a' + r % 26);
            }
            host += '\0';
            const size_t rdlength = 2 + host.size();
            reply += std::string("\xC0\x0C\0\x0F\0\x01\0\0\x01\x2C", 10);
            reply += static_cast<char>(rdlength >> 8);
            reply += static_cast<char>(rdlength & 0xFF);
            reply += static_cast<char>(0);
            reply += static_cast<char>(r & 0xFF);
            reply += host;
        }
        return reply;
    }

    int FCount;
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
    double CpuS = 0; // user and system time of the tool
};

// Runs the tool; its standard output goes to output (a file name) or nowhere.
TRunFigures RunTool(const std::vector<std::string>& args, const char* output = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        const int out =
            output != nullptr ? ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600) : null;
        ::dup2(out, 1);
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
    f.CpuS = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
             usage.ru_stime.tv_usec / 1e6;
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

// How many lines of the output file hold text (are text, with whole): the run's own count of
// what it got.
double CountLines(const char* path, const std::string& text, bool whole = false) {
    std::ifstream in(path);
    std::string line;
    double n = 0;
    while (std::getline(in, line)) {
        n += (whole ? line == text : line.find(text) != std::string::npos) ? 1 : 0;
    }
    return n;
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

// Every server answers: memory must follow the servers in flight, not the list's length.
void BM_AnsweringServers(benchmark::State& state, std::vector<std::string> extra) {
    const int count = static_cast<int>(state.range(0));
    const TWildcardResponder responder;
    const std::string list = ServerList(count, 0);
    std::vector<std::string> args = {TARNELO_LOOKUP, "--timeout", "1000", "-f", list};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("example.org");
    const char* output = "/tmp/tarnelo-scale-output.txt";
    std::vector<TRunFigures> runs;
    for (auto _ : state) {
        runs.push_back(RunTool(args, output));
        state.SetIterationTime(runs.back().WallS);
    }
    Report(state, runs);
    // Text shows each answer's host on a line; JSON each server's status.
    state.counters["answered"] = extra.empty() ? CountLines(output, "mx.example", true)
                                               : CountLines(output, "\"status\":\"ok\"");
}

// One responder that drops a tenth of the queries at random: retries must make up for it.
void BM_LossyResponder(benchmark::State& state, std::vector<std::string> extra) {
    const TWildcardResponder responder(false, 10);
    const std::string list = ServerList(1000, 0);
    std::vector<std::string> args = {TARNELO_LOOKUP, "--timeout", "2000", "-f", list};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("example.org");
    const char* output = "/tmp/tarnelo-scale-output.txt";
    std::vector<TRunFigures> runs;
    double answered = 0;
    for (auto _ : state) {
        runs.push_back(RunTool(args, output));
        state.SetIterationTime(runs.back().WallS);
        answered += CountLines(output, "mx.example", true);
    }
    Report(state, runs);
    state.counters["answered_of_1000"] = answered / static_cast<double>(runs.size());
}

// Answers of about 64 KB over TCP after a truncated one over UDP: the run keeps what it must
// print, not copies of it.
void BM_BigTcpAnswers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const TWildcardResponder responder(true);
    const TBigTcpResponder tcp(count);
    const std::string list = ServerList(count, 0);
    std::vector<TRunFigures> runs;
    const char* output = "/tmp/tarnelo-scale-output.txt";
    for (auto _ : state) {
        runs.push_back(
            RunTool({TARNELO_LOOKUP, "--timeout", "20000", "-f", list, "example.org"}, output));
        state.SetIterationTime(runs.back().WallS);
    }
    Report(state, runs);
    // Each host holds 59 h's in its last label: 240 lines per complete answer, and the
    // summary's reference once more.
    state.counters["complete"] = (CountLines(output, std::string(59, 'h')) - 240) / 240;
    state.counters["wire_MiB"] =
        count * static_cast<double>(TBigTcpResponder::AnswerBytes) / 1048576;
}

// --mail --dkim s1,s2 over a thousand servers: MX, then four TXT names, two selectors and the
// one mail host's A, AAAA and TLSA records of each. The responder answers every question with
// its MX record, which leaves the others without records of their own type.
void BM_MailSetUp(benchmark::State& state) {
    const TWildcardResponder responder;
    const std::string list = ServerList(1000, 0);
    std::vector<TRunFigures> runs;
    for (auto _ : state) {
        runs.push_back(RunTool({TARNELO_LOOKUP, "--timeout", "1000", "--mail", "--dkim", "s1,s2",
                                "-f", list, "example.org"}));
        state.SetIterationTime(runs.back().WallS);
    }
    Report(state, runs);
    state.counters["queries_per_server"] =
        static_cast<double>(responder.Queries()) / 1000.0 / static_cast<double>(runs.size());
}

} // namespace

BENCHMARK(BM_MailSetUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_AnsweringServers, text, std::vector<std::string>{})
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_AnsweringServers, json, std::vector<std::string>{"--json"})
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LossyResponder, tries_3, std::vector<std::string>{})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_LossyResponder, tries_1, std::vector<std::string>{"--tries", "1"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_BigTcpAnswers)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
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

// A thousand DNS-over-TLS servers: one Unbound on a thousand ports, each a TLS listener with a
// certificate from a test CA, all asked in one time limit. Handshakes dominate: the CPU the
// tool spends per handshake is the figure to watch.
void BM_ThousandTlsServers(benchmark::State& state) {
    constexpr int Servers = 1000;
    const TTestCertificates certs;
    std::string config = "  incoming-num-tcp: 4\n  outgoing-range: 64\n  outgoing-num-tcp: 4\n  "
                         "local-zone: \"shop.test.\" static\n"
                         "  local-data: \"shop.test. 300 IN MX 10 mx1.shop.test.\"\n";
    const std::string path = "/tmp/tarnelo-scale-tls.txt";
    {
        std::ofstream list(path);
        for (int i = 0; i < Servers; ++i) {
            const int port = 20000 + i;
            config += "  interface: 127.0.0.191@" + std::to_string(port) +
                      "\n  tls-additional-port: " + std::to_string(port) + "\n";
            list << "tls://127.0.0.191:" << port << '\n';
        }
    }
    const auto unbound = StartUnbound("127.0.0.191", certs.Cert("good"), certs.Key("good"), config);
    const char* output = "/tmp/tarnelo-scale-tls.out";
    std::vector<TRunFigures> runs;
    for (auto _ : state) {
        runs.push_back(RunTool(
            {TARNELO_LOOKUP, "--timeout", "10000", "--tls-ca", certs.Ca(), "-f", path, "shop.test"},
            output));
        state.SetIterationTime(runs.back().WallS);
    }
    Report(state, runs);
    state.counters["answered"] = CountLines(output, "mx1.shop.test", true);
    state.counters["cpu_ms_per_handshake"] = runs.back().CpuS * 1000.0 / Servers;
}

BENCHMARK(BM_ThousandTlsServers)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

BENCHMARK_MAIN();
