#include "Lookup.h"

#include "Authority.h"
#include "CodePage.h"
#include "DNSsend.h"
#include "DnsProtocol.h"
#include "Errors.h"
#include "EventLoop.h"
#include "LineFiles.h"
#include "MailServers.h"
#include "Options.h"
#include "Output.h"
#include "Summary.h"
#include "Verdict.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

namespace {

// Descriptors kept back for the standard streams, the event loop, files and the resolver.
constexpr size_t ReservedDescriptors = 32;

// Raises the soft descriptor limit towards the hard one and says how many exchanges may be in
// flight, one descriptor each.
size_t DescriptorBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 256;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
    return soft > ReservedDescriptors * 2 ? static_cast<size_t>(soft - ReservedDescriptors) : 1;
}

std::string WhyText(const std::string& status, int rcode, int timeoutMs, int error) {
    if (status == "rcode") {
        return "the server answered RCODE " + std::to_string(rcode) + " " + RcodeName(rcode);
    }
    if (status == "short") {
        return "the reply was too short";
    }
    if (status == "unresolved") {
        return "the server name does not resolve";
    }
    if (status == "timeout") {
        return "no reply within " + std::to_string(timeoutMs) + " ms";
    }
    if (status == "truncated") {
        return "the answer was truncated and could not be had over TCP; showing the part that came";
    }
    if (status == "malformed") {
        return "the reply does not answer the question asked";
    }
    if (status == "noport") {
        return "the service database gives no port for \"domain\"";
    }
    if (error != 0) {
        return std::string("the exchange failed: ") + std::strerror(error);
    }
    return "no socket could be made";
}

// Reads -f's list: one server a line, empty lines and lines starting with # skipped.
bool ReadServersFile(const std::string& name, std::vector<std::string>& servers,
                     std::ostream& err) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) {
            err << Program << ": cannot read the server list " << name << ": "
                << std::strerror(errno) << '\n';
            return false;
        }
        in = &file;
    }
    std::string line;
    while (std::getline(*in, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const size_t last = line.find_last_not_of(" \t\r");
        servers.push_back(line.substr(first, last - first + 1));
    }
    if (in->bad()) {
        err << Program << ": cannot read the server list " << name << '\n';
        return false;
    }
    return true;
}

// The servers to ask, 8-bit for --pane (as the window holds them), UTF-8 otherwise. 2 when the
// list cannot be had (reported), -1 to go on.
int CollectServers(TOptions& options, std::ostream& err) {
    if (!options.ServersFile.empty()) {
        if (!ReadServersFile(options.ServersFile, options.Servers, err)) {
            return 2;
        }
        if (options.Servers.empty()) {
            err << Program << ": " << options.ServersFile << " holds no servers\n";
            return 2;
        }
    } else if (options.Servers.empty()) {
        const std::string listFile = "dns.txt";
        if (!IsExistingFile(listFile)) {
            err << Program << ": no SERVER given and no dns.txt in the working directory\n";
            return 2;
        }
        try {
            TStringList servers;
            ReadLineFile(servers, listFile);
            for (const std::string& s : servers.Items()) {
                options.Servers.push_back(AnsiToUtf8(s));
            }
        } catch (const Exception& e) {
            err << Program << ": " << AnsiToUtf8(e.Message()) << '\n';
            return 2;
        }
        if (options.Servers.empty()) {
            err << Program << ": dns.txt holds no servers\n";
            return 2;
        }
    }
    return -1;
}

std::string PaneStatus(TQueryOutcome outcome) {
    switch (outcome) {
    case TQueryOutcome::Ok:
        return "ok";
    case TQueryOutcome::ErrorRcode:
        return "rcode";
    case TQueryOutcome::TooShort:
        return "short";
    case TQueryOutcome::Unresolved:
        return "unresolved";
    case TQueryOutcome::TimedOut:
        return "timeout";
    case TQueryOutcome::NoPort:
        return "noport";
    default:
        return "error";
    }
}

// --pane: the window's lookup, server by server with a client of its own, on a few threads.
int RunPane(const TOptions& options, std::ostream& out, std::ostream& err) {
    const std::string domain = Utf8ToAnsi(options.Domain);
    std::vector<std::string> servers;
    for (const std::string& s : options.Servers) {
        servers.push_back(Utf8ToAnsi(s));
    }
    const size_t n = servers.size();
    struct TSlot {
        bool Done = false;
        TServerReport Report;
    };
    std::vector<TSlot> slots(n);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    const size_t workers = std::min({static_cast<size_t>(options.Jobs), n, DescriptorBudget()});
    std::atomic<bool> outOfMemory{false};
    auto work = [&] {
        for (size_t i = next++; i < n && !stop; i = next++) {
            TServerReport r;
            try {
                TStringList lines;
                TLookupReport report;
                const TLookupSettings settings{options.TimeoutMs};
                bool ok = false;
                if (options.Type == DnsProtocol::TypeMX) {
                    ok = FindMailServers(servers[i], domain, lines, settings, &report);
                } else {
                    ok = LookupRecords(servers[i], domain, options.Type, lines, settings, &report);
                }
                r.Server = AnsiToUtf8(servers[i]);
                r.Status = PaneStatus(report.Outcome);
                r.Rcode = report.ResponseCode;
                r.RoundTripMs = report.RoundTripMs;
                r.Usable = ok;
                r.Why = WhyText(r.Status, r.Rcode, options.TimeoutMs, 0);
                r.Lines = lines.Items();
                r.SortedLines = report.SortedLines;
            } catch (const std::bad_alloc&) {
                // Reported once the walk is over; an exception must not end a thread.
                outOfMemory = true;
                stop = true;
            }
            const std::lock_guard lock(mutex);
            slots[i].Report = std::move(r);
            slots[i].Done = true;
            finished.notify_all();
        }
        // Servers nobody will take any more still count as done.
        if (stop) {
            const std::lock_guard lock(mutex);
            for (TSlot& slot : slots) {
                slot.Done = true;
            }
            finished.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t w = 0; w < workers; ++w) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error& e) {
        stop = true;
        for (std::thread& t : pool) {
            t.join();
        }
        err << Program << ": cannot start a thread: " << e.code().message() << '\n';
        return 2;
    }

    TReportWriter printer(options.Json, options.Type, out, err, n);
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return slots[i].Done; });
        if (outOfMemory) {
            break;
        }
        TServerReport r = std::move(slots[i].Report);
        lock.unlock();
        printer.Add(i, std::move(r));
    }
    for (std::thread& t : pool) {
        t.join();
    }
    if (outOfMemory) {
        err << Program << ": out of memory\n";
        return 2;
    }
    return printer.Finish(AnsiToUtf8(domain), printer.Status());
}

// The domain as it goes out: non-ASCII letters become the A-label (UTS #46, non-transitional).
bool DomainToAscii(const std::string& domain, std::string& ascii, std::string& problem) {
    if (std::all_of(domain.begin(), domain.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        ascii = domain;
        return true;
    }
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        problem = idn2_strerror(rc);
        return false;
    }
    ascii = out;
    idn2_free(out);
    return true;
}

struct TServerSpec {
    std::string Host;
    uint16_t Port = DnsProtocol::DefaultPort;
    bool Valid = true;
};

// "host", "host:port", "v6::addr", "[v6::addr]", "[v6::addr]:port".
TServerSpec ParseServer(const std::string& text) {
    TServerSpec spec;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            spec.Valid = false;
            return spec;
        }
        spec.Host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                spec.Valid = false;
                return spec;
            }
            portText = rest.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        spec.Host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        spec.Host = text;
    }
    if (!portText.empty() || (text.find(':') != std::string::npos && spec.Host.empty())) {
        unsigned port = 0;
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
            port == 0 || port > 65535) {
            spec.Valid = false;
        }
        spec.Port = static_cast<uint16_t>(port);
    }
    if (spec.Host.empty() || spec.Host.find('\0') != std::string::npos) {
        spec.Valid = false;
    }
    return spec;
}

// The first usable address of the server, IPv4 first; numeric forms need no lookup.
bool ResolveServer(const TServerSpec& spec, TEndpoint& endpoint) {
    if (!spec.Valid) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(spec.Host.c_str(), nullptr, &hints, &result);
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(spec.Host.c_str(), nullptr, &hints, &result);
    }
    if (rc != 0 || result == nullptr) {
        return false;
    }
    const addrinfo* chosen = nullptr;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* ai = result; ai != nullptr && chosen == nullptr; ai = ai->ai_next) {
            if (ai->ai_family == family && ai->ai_addrlen <= sizeof endpoint.Address) {
                chosen = ai;
            }
        }
    }
    if (chosen != nullptr) {
        std::memcpy(&endpoint.Address, chosen->ai_addr, chosen->ai_addrlen);
        endpoint.Length = chosen->ai_addrlen;
        const uint16_t port = htons(spec.Port);
        if (chosen->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&endpoint.Address)->sin_port = port;
        } else {
            reinterpret_cast<sockaddr_in6*>(&endpoint.Address)->sin6_port = port;
        }
    }
    ::freeaddrinfo(result);
    return chosen != nullptr;
}

bool IsNumeric(const std::string& host) {
    in6_addr scratch{};
    return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// Resolves every server; host names are looked up on a few threads at once, since each lookup
// blocks, and all before any exchange starts, so that no lookup eats into a time limit.
void ResolveAll(const std::vector<std::string>& servers, std::vector<TExchangeRequest>& requests) {
    std::vector<size_t> names;
    for (size_t i = 0; i < servers.size(); ++i) {
        const TServerSpec spec = ParseServer(servers[i]);
        if (!spec.Valid || IsNumeric(spec.Host)) {
            requests[i].Resolved = ResolveServer(spec, requests[i].Server);
        } else {
            names.push_back(i);
        }
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < names.size(); k = next++) {
            const size_t i = names[k];
            requests[i].Resolved = ResolveServer(ParseServer(servers[i]), requests[i].Server);
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t w = 0; w < std::min<size_t>(8, names.size()) && w + 1 < names.size(); ++w) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer helpers: this thread does the rest.
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
}

std::string ExchangeStatusName(TExchangeStatus status) {
    switch (status) {
    case TExchangeStatus::Ok:
        return "ok";
    case TExchangeStatus::TimedOut:
        return "timeout";
    case TExchangeStatus::ErrorRcode:
        return "rcode";
    case TExchangeStatus::TooShort:
        return "short";
    case TExchangeStatus::Truncated:
        return "truncated";
    case TExchangeStatus::Malformed:
        return "malformed";
    case TExchangeStatus::Unresolved:
        return "unresolved";
    case TExchangeStatus::SocketError:
        return "error";
    }
    return "error";
}

TServerReport ReportOf(const TOptions& options, const std::string& server,
                       const TExchangeRequest& request, TExchangeOutcome&& outcome) {
    TServerReport r;
    r.Server = server;
    if (request.Resolved) {
        r.Address = request.Server.Text();
    }
    r.Status = ExchangeStatusName(outcome.Status);
    r.Rcode = outcome.Rcode;
    r.RoundTripMs = outcome.RoundTripMs;
    r.Transport = outcome.OverTcp ? "tcp" : "udp";
    r.Usable = outcome.Status == TExchangeStatus::Ok;
    r.Why = WhyText(r.Status, r.Rcode, options.TimeoutMs, outcome.Error);
    if (options.Type == DnsProtocol::TypeMX &&
        (outcome.Status == TExchangeStatus::Ok || outcome.Status == TExchangeStatus::Truncated)) {
        TStringList lines;
        for (const std::string& l : outcome.Lines) {
            lines.Add(l);
        }
        TStringList hosts;
        AppendMailHosts(lines, hosts);
        r.Lines = hosts.Items();
        r.SortedLines = lines.Items();
    } else {
        r.Lines = std::move(outcome.Lines);
    }
    return r;
}

// Asks every mail host of every usable MX answer for its addresses, of the server that gave
// the answer, all at once.
void CheckHosts(const TOptions& options, const std::vector<TExchangeRequest>& servers,
                std::vector<TServerReport>& reports) {
    struct TAsk {
        size_t Report;
        size_t Line;
    };
    std::vector<TExchangeRequest> requests;
    std::vector<TAsk> asks;
    for (size_t i = 0; i < reports.size(); ++i) {
        TServerReport& r = reports[i];
        r.Hosts.assign(r.Lines.size(), THostAddresses{});
        if (!r.Usable) {
            continue;
        }
        for (size_t k = 0; k < r.Lines.size(); ++k) {
            // The root names no host, and an address literal is a problem of its own.
            if (ComparableName(r.Lines[k]).empty() || IsAddressLiteral(r.Lines[k])) {
                continue;
            }
            r.Hosts[k].Asked = true;
            for (const uint16_t type :
                 {uint16_t{DnsProtocol::TypeA}, uint16_t{DnsProtocol::TypeAAAA}}) {
                TExchangeRequest q = servers[i];
                q.Name = r.Lines[k];
                q.Type = type;
                q.KeepReply = true;
                q.NameAsIs = true;
                requests.push_back(q);
                asks.push_back({i, k});
            }
        }
    }
    TLoopSettings settings;
    settings.TimeoutMs = options.TimeoutMs;
    settings.MaxInFlight = std::min(static_cast<size_t>(options.Jobs), DescriptorBudget());
    std::vector<bool> answered(requests.size(), false);
    RunExchanges(requests, settings, [&](size_t n, TExchangeOutcome&& o) {
        THostAddresses& h = reports[asks[n].Report].Hosts[asks[n].Line];
        const std::string& host = requests[n].Name;
        // NXDOMAIN is an answer too: the host has no address.
        answered[n] = o.Status == TExchangeStatus::Ok ||
                      (o.Status == TExchangeStatus::ErrorRcode && o.Rcode == 3);
        for (std::string& a : ReplyAddresses(o.Reply, host, requests[n].Type)) {
            h.Addresses.push_back(std::move(a));
        }
        if (h.AliasTarget.empty()) {
            h.AliasTarget = ReplyAlias(o.Reply, host);
        }
    });
    for (size_t n = 0; n + 1 < requests.size(); n += 2) {
        reports[asks[n].Report].Hosts[asks[n].Line].Answered = answered[n] && answered[n + 1];
    }
}

int RunComplete(const TOptions& options, std::ostream& out, std::ostream& err,
                const TLookupTerminal& terminal) {
    std::string domain;
    std::string problem;
    if (!DomainToAscii(options.Domain, domain, problem)) {
        return UsageError(err, "invalid domain name '" + options.Domain + "': " + problem);
    }
    const size_t n = options.Servers.size();
    std::vector<TExchangeRequest> requests(n);
    for (TExchangeRequest& r : requests) {
        r.Name = domain;
        r.Type = options.Type;
    }
    ResolveAll(options.Servers, requests);

    // The authoritative servers are asked with the listed ones, recursion not desired.
    TAuthority authority;
    bool authorityFound = false;
    if (options.Auth) {
        std::vector<TExchangeRequest> via(1);
        if (!options.AuthVia.empty()) {
            ResolveAll({options.AuthVia}, via);
        } else {
            via[0] = requests[0];
        }
        if (!via[0].Resolved) {
            authority.Problem = "the server to find them through does not resolve";
        } else {
            authority = FindAuthority(domain, via[0].Server, options.TimeoutMs);
        }
        authorityFound = !authority.Servers.empty();
        for (const TAuthServer& a : authority.Servers) {
            TExchangeRequest r;
            r.Server = a.Address;
            r.Resolved = a.HasAddress;
            r.Name = domain;
            r.Type = options.Type;
            r.RecursionDesired = false;
            requests.push_back(r);
        }
    }

    const bool mail = options.Type == DnsProtocol::TypeMX;
    // Blocks stream as they come unless something must be known first.
    const bool stream = !options.Auth && !options.Hosts;
    TReportWriter printer(options.Json, options.Type, out, err, stream ? n : 0);
    std::vector<TServerReport> reports(requests.size());
    TLoopSettings settings;
    settings.TimeoutMs = options.TimeoutMs;
    settings.MaxInFlight = std::min(static_cast<size_t>(options.Jobs), DescriptorBudget());
    const auto started = std::chrono::steady_clock::now();
    bool progressShown = false;
    if (terminal.ErrIsTerminal) {
        settings.Progress = [&](size_t asked, size_t done, size_t failed) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            if (elapsed < std::chrono::seconds(1)) {
                return;
            }
            err << "\r" << Program << ": asked " << asked << " of " << requests.size()
                << ", answered " << done - failed << ", failed " << failed;
            if (asked == requests.size()) {
                const double leftS =
                    std::max(0.0, options.TimeoutMs / 1000.0 -
                                      std::chrono::duration<double>(elapsed).count());
                char left[32];
                std::snprintf(left, sizeof left, "%.1f", leftS);
                err << ", at most " << left << " s left";
            }
            err << "\033[K" << std::flush;
            progressShown = true;
        };
    }
    RunExchanges(requests, settings, [&](size_t i, TExchangeOutcome&& outcome) {
        const std::string name = i < n ? options.Servers[i] : authority.Servers[i - n].Name;
        TServerReport r = ReportOf(options, name, requests[i], std::move(outcome));
        if (i >= n) {
            r.Authoritative = true;
            if (!authority.Servers[i - n].HasAddress) {
                r.Status = "unresolved";
                r.Why = "the authoritative server has no address";
            }
        }
        if (progressShown) {
            err << "\r\033[K";
            progressShown = false;
        }
        if (stream) {
            TServerReport copy = r;
            printer.Add(i, std::move(copy));
        }
        reports[i] = std::move(r);
    });
    if (progressShown) {
        err << "\r\033[K" << std::flush;
    }
    if (options.Hosts) {
        CheckHosts(options, requests, reports);
    }

    TSummaryInput summary;
    summary.Reports = &reports;
    summary.Listed = n;
    summary.Mail = mail;
    summary.Auth = options.Auth;
    summary.AuthorityFound = authorityFound;
    summary.AuthorityProblem = authority.Problem;
    summary.Zone = authority.Zone;
    summary.TimeoutMs = options.TimeoutMs;
    return FinishWithSummary(options, out, err, printer, summary, options.Domain);
}

} // namespace

int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const TLookupTerminal& terminal) {
    try {
        TOptions options;
        if (const int status = ParseArguments(args, options, out, err); status >= 0) {
            if (status == 0) {
                out.flush();
                if (!out) {
                    err << Program << ": cannot write to standard output\n";
                    return 2;
                }
            }
            return status;
        }
        if (const int status = CollectServers(options, err); status >= 0) {
            return status;
        }
        return options.Pane ? RunPane(options, out, err) : RunComplete(options, out, err, terminal);
    } catch (const std::bad_alloc&) {
        err << Program << ": out of memory\n";
    } catch (const std::system_error& e) {
        err << Program << ": " << e.what() << '\n';
    }
    return 2;
}
