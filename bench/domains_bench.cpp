// tarnelo-lookup with a list of domains: 10,000 domains through 3 servers, 1,000 with --mail,
// and a million through one server for its peak memory; beside them adnshost asked for the same
// names through one of the servers, and dnsperf replaying the same 30,000 questions (the
// machine's ceiling). One wildcard responder answers every question on every loopback address
// with one MX record (10 mail.NAME). Reported: wall time, peak memory, the rows that are right,
// questions per second and the ratios. Needs root and a private network namespace: run
// bench/domains.sh.

#include "BenchChild.h"
#include "WildcardResponder.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string Folder = "/tmp/tarnelo-domains-bench";
const std::vector<std::string> Servers = {"127.124.0.1", "127.124.0.2", "127.124.0.3"};

std::string Name(size_t i) {
    return "d" + std::to_string(i) + ".test";
}

// The list of count domains, one a line.
std::string WriteList(size_t count) {
    const std::string path = Folder + "/domains-" + std::to_string(count) + ".txt";
    std::ofstream list(path);
    for (size_t i = 0; i < count; ++i) {
        list << Name(i) << '\n';
    }
    return path;
}

struct TChild {
    double WallS = 0;
    double MaxRssMiB = 0;
    int Status = -1;
};

// Runs args with standard input from in and standard output to out; its wall time and peak
// memory.
TChild Run(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = StartChild(args, in, out, "/dev/null");
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    TChild c;
    c.WallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.MaxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    c.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

// The CSV rows that say domain i agrees on 10 mail.NAME through every server, in list order.
size_t RightRows(const std::string& path, size_t servers, bool mail) {
    std::ifstream csv(path);
    std::string line;
    std::getline(csv, line); // the header
    size_t right = 0;
    size_t i = 0;
    const std::string n = std::to_string(servers);
    while (std::getline(csv, line)) {
        if (mail && line.find(",mx,") == std::string::npos) {
            continue;
        }
        const std::string want = Name(i) + ",mx," + (mail ? "problem," : "ok,") + n + "," + n +
                                 "," + n + ",10 mail." + Name(i) + ",";
        right += line.rfind(want, 0) == 0 ? 1 : 0;
        ++i;
    }
    return right;
}

void Report(benchmark::State& state, const TChild& c, size_t right, size_t count) {
    state.counters["wall_s"] = c.WallS;
    state.counters["max_rss_mib"] = c.MaxRssMiB;
    state.counters["rows_right"] = static_cast<double>(right);
    state.counters["rows_wanted"] = static_cast<double>(count);
    state.counters["exit"] = c.Status;
}

// A plain run: count domains through servers servers, the CSV rows checked.
void BM_Domains(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const auto servers = static_cast<size_t>(state.range(1));
    const TWildcardResponder responder(4);
    const std::string list = WriteList(count);
    std::vector<std::string> args = {TARNELO_LOOKUP, "--csv",     "--timeout",
                                     "1000",         "--domains", list};
    args.insert(args.end(), Servers.begin(), Servers.begin() + static_cast<long>(servers));
    TChild c;
    for (auto _ : state) {
        c = Run(args, "/dev/null", Folder + "/out.csv");
        state.SetIterationTime(c.WallS);
    }
    Report(state, c, RightRows(Folder + "/out.csv", servers, false), count);
    state.counters["questions_per_s"] = static_cast<double>(count * servers) / c.WallS;
}

// --mail --no-smtp; the mail hosts have no address either (the responder answers an address
// question with an MX record); every domain's MX row has that problem.
void BM_MailDomains(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const TWildcardResponder responder(4);
    const std::string list = WriteList(count);
    std::vector<std::string> args = {TARNELO_LOOKUP, "--mail", "--no-smtp", "--csv",
                                     "--timeout",    "1000",   "--domains", list};
    args.insert(args.end(), Servers.begin(), Servers.end());
    TChild c;
    for (auto _ : state) {
        c = Run(args, "/dev/null", Folder + "/mail.csv");
        state.SetIterationTime(c.WallS);
    }
    Report(state, c, RightRows(Folder + "/mail.csv", Servers.size(), true), count);
}

// adnshost, asynchronous, asked for the same names through one of the servers: MX records as
// they stand (mx-), without the address lookups of its mx type, as the tool asks them.
void BM_Adnshost(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const TWildcardResponder responder(4);
    const std::string list = WriteList(count);
    TChild c;
    for (auto _ : state) {
        c = Run({"adnshost", "--config", "nameserver " + Servers[0], "-a", "-t", "mx-", "-f"}, list,
                Folder + "/adns.out");
        state.SetIterationTime(c.WallS);
    }
    state.counters["wall_s"] = c.WallS;
    state.counters["questions_per_s"] = static_cast<double>(count) / c.WallS;
}

// dnsperf replaying the 30,000 questions of 10,000 domains through 3 servers at one address.
void BM_Dnsperf(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    const TWildcardResponder responder(4);
    const std::string questions = Folder + "/questions.txt";
    {
        std::ofstream out(questions);
        for (size_t i = 0; i < count; ++i) {
            for (size_t s = 0; s < Servers.size(); ++s) {
                out << Name(i) << " MX\n";
            }
        }
    }
    TChild c;
    for (auto _ : state) {
        c = Run({"dnsperf", "-s", Servers[0], "-d", questions, "-n", "1", "-q", "1000", "-c", "4",
                 "-t", "1"},
                "/dev/null", Folder + "/dnsperf.out");
        state.SetIterationTime(c.WallS);
    }
    std::ifstream report(Folder + "/dnsperf.out");
    std::stringstream text;
    text << report.rdbuf();
    const std::string said = text.str();
    const size_t at = said.find("Queries per second:");
    state.counters["questions_per_s"] =
        at == std::string::npos ? 0 : std::stod(said.substr(at + 19));
    state.counters["wall_s"] = c.WallS;
}

const bool Made = [] {
    ::mkdir(Folder.c_str(), 0755);
    return true;
}();

} // namespace

BENCHMARK(BM_Domains)
    ->Args({10000, 3})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailDomains)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adnshost)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dnsperf)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// A million domains through one server: memory follows the domains in flight.
BENCHMARK(BM_Domains)
    ->Args({1000000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
