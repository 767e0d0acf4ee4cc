/*
 * Gets the server list and turns each entry into a socket address. CollectServers fills
 * options.Servers from the -f file (standard input for "-") or from dns.txt when no server was
 * given. ResolveAll then parses each entry and resolves it into the request of the same index.
 * Numeric addresses are resolved inline, and host names on a small thread pool that shares an
 * atomic counter. DescriptorBudget is separate: it lifts the open-file soft limit and reports how
 * many descriptors remain for exchanges.
 */
#include "Servers.h"

#include "CodePage.h"
#include "DnsProtocol.h"
#include "Errors.h"
#include "LineFiles.h"
#include "StringLists.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <system_error>
#include <thread>

namespace {

// Descriptors kept back for the standard streams, the event loop, files and the resolver.
constexpr size_t ReservedDescriptors = 32;

} // namespace

// Returns 256 when the limit cannot be read. Otherwise it tries to raise the soft limit to the
// hard one, keeping the old limit if that fails, then subtracts the reserve: a soft limit of 1024
// gives 992, and any soft limit of 64 or less gives 1.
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
    // An unlimited soft limit is counted as 1048576 so the subtraction has a finite value.
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
    return soft > ReservedDescriptors * 2 ? static_cast<size_t>(soft - ReservedDescriptors) : 1;
}

namespace {

// Reads -f's list: one server a line, empty lines and lines starting with # skipped.
bool ReadServersFile(const std::string& name, std::vector<std::string>& servers,
                     std::ostream& err) {
    std::ifstream file;
    // The name "-" reads standard input and leaves file unopened.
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
    // bad() separates a read error from the normal end of input, which also leaves the stream
    // failed.
    if (in->bad()) {
        err << Program << ": cannot read the server list " << name << '\n';
        return false;
    }
    return true;
}

} // namespace

// -f takes precedence, and its entries are appended to options.Servers. dns.txt is read only when
// there is no -f and no server was given. Each failure is reported on err and returns 2; -1 means
// go on.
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
            // dns.txt is read in the code page, so each line and any Exception message is
            // converted to UTF-8.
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

namespace {

struct TServerEntry {
    std::string Host;
    uint16_t Port = DnsProtocol::DefaultPort;
    bool Valid = true;
};

// "host", "host:port", "v6::addr", "[v6::addr]", "[v6::addr]:port".
TServerEntry ParseServer(const std::string& text) {
    TServerEntry entry;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            entry.Valid = false;
            return entry;
        }
        entry.Host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                entry.Valid = false;
                return entry;
            }
            portText = rest.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        entry.Host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        entry.Host = text;
    }
    // The port must be all digits within 1..65535, so "a:0", "a:70000" and "a:5x" are invalid.
    // ":53" parses its port but leaves the host empty, which fails below.
    if (!portText.empty() || (text.find(':') != std::string::npos && entry.Host.empty())) {
        unsigned port = 0;
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
            port == 0 || port > 65535) {
            entry.Valid = false;
        }
        entry.Port = static_cast<uint16_t>(port);
    }
    if (entry.Host.empty() || entry.Host.find('\0') != std::string::npos) {
        entry.Valid = false;
    }
    return entry;
}

// The first usable address of the server, IPv4 first; numeric forms need no lookup.
bool ResolveServer(const TServerEntry& entry, TEndpoint& endpoint) {
    if (!entry.Valid) {
        return false;
    }
    // The first call accepts only numeric addresses, so these need no lookup. Only EAI_NONAME,
    // returned for non-numeric text, leads to a real name lookup.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(entry.Host.c_str(), nullptr, &hints, &result);
    if (rc == EAI_NONAME) {
        hints.ai_flags = 0;
        rc = ::getaddrinfo(entry.Host.c_str(), nullptr, &hints, &result);
    }
    if (rc != 0 || result == nullptr) {
        return false;
    }
    const addrinfo* chosen = nullptr;
    // IPv4 wins: all results are scanned for AF_INET before any AF_INET6 is taken, and addresses
    // too long for endpoint.Address are skipped.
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
        // The port is stored in network byte order. The result list is freed only after the copy.
        const uint16_t port = htons(entry.Port);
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

} // namespace

bool ResolveServerText(const std::string& text, TEndpoint& endpoint) {
    return ResolveServer(ParseServer(text), endpoint);
}

// Resolves every server; host names are looked up on a few threads at once, since each lookup
// blocks, and all before any exchange starts, so that no lookup eats into a time limit.
void ResolveAll(const std::vector<std::string>& servers, std::vector<TExchangeRequest>& requests) {
    // requests must have at least servers.size() entries, and each index is written by one thread
    // only. Invalid and numeric entries resolve here without blocking, while host names are queued
    // by index.
    std::vector<size_t> names;
    for (size_t i = 0; i < servers.size(); ++i) {
        const TServerEntry entry = ParseServer(servers[i]);
        if (!entry.Valid || IsNumeric(entry.Host)) {
            requests[i].Resolved = ResolveServer(entry, requests[i].Server);
        } else {
            names.push_back(i);
        }
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Each worker claims the next queued name through the atomic counter until the queue runs
        // out, and re-parses that entry.
        for (size_t k = next++; k < names.size(); k = next++) {
            const size_t i = names[k];
            requests[i].Resolved = ResolveServer(ParseServer(servers[i]), requests[i].Server);
        }
    };
    std::vector<std::thread> pool;
    try {
        // There are min(8, names - 1) helpers, since the calling thread also works: 1 name uses
        // none, 3 use 2, 20 use 8.
        for (size_t w = 0; w < std::min<size_t>(8, names.size()) && w + 1 < names.size(); ++w) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer helpers: this thread does the rest.
    }
    // All helpers are joined before returning, so every request is filled when the caller reads
    // it.
    work();
    for (std::thread& t : pool) {
        t.join();
    }
}
