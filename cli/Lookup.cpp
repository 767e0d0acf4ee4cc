#include "Lookup.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "DNSsend.h"
#include "MailServers.h"
#include "DnsProtocol.h"
#include "Errors.h"
#include "LineFiles.h"

#include <getopt.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

namespace {

constexpr const char* Program = "tarnelo-lookup";

const std::map<std::string, uint16_t>& Mnemonics() {
    static const std::map<std::string, uint16_t> table = {
        {"A", 1},      {"NS", 2},     {"MD", 3},    {"MF", 4},    {"CNAME", 5},     {"SOA", 6},
        {"MB", 7},     {"MG", 8},     {"MR", 9},    {"NULL", 10}, {"WKS", 11},      {"PTR", 12},
        {"HINFO", 13}, {"MINFO", 14}, {"MX", 15},   {"TXT", 16},  {"RP", 17},       {"AFSDB", 18},
        {"X25", 19},   {"ISDN", 20},  {"RT", 21},   {"NSAP", 22}, {"NSAP-PTR", 23}, {"SIG", 24},
        {"KEY", 25},   {"PX", 26},    {"GPOS", 27}, {"AAAA", 28}, {"LOC", 29},      {"SRV", 33},
        {"NAPTR", 35}, {"KX", 36},
    };
    return table;
}

std::string RcodeName(int rcode) {
    static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                  "NXRRSET", "NOTAUTH", "NOTZONE"};
    if (rcode >= 0 && rcode < static_cast<int>(std::size(names))) {
        return names[rcode];
    }
    return "RCODE" + std::to_string(rcode);
}

bool ParseNumber(const std::string& text, long min, long max, long& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    return !text.empty() && ec == std::errc() && end == last && value >= min && value <= max;
}

bool ParseType(const std::string& text, uint16_t& type) {
    long number = 0;
    if (ParseNumber(text, 1, 65535, number)) {
        type = static_cast<uint16_t>(number);
        return true;
    }
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto it = Mnemonics().find(upper);
    if (it == Mnemonics().end()) {
        return false;
    }
    type = it->second;
    return true;
}

struct TOptions {
    uint16_t Type = DnsProtocol::TypeMX;
    int TimeoutMs = DnsProtocol::DefaultTimeoutMs;
    int Jobs = 16;
    bool Json = false;
    std::string Domain;
    std::vector<std::string> Servers; // 8-bit, in the tool's code page
};

struct TServerResult {
    bool Done = false;
    bool Ok = false;
    TLookupReport Report;
    std::vector<std::string> Lines; // hosts for MX, record texts otherwise
};

void Usage(std::ostream& out) {
    out << "Usage: " << Program << " [OPTIONS] DOMAIN [SERVER...]\n"
        << "Ask each name server for the mail servers (or other records) of DOMAIN.\n"
        << "Without SERVER, the servers are read from dns.txt in the working directory.\n\n"
        << "  -t, --type TYPE     record type, a number or a mnemonic (default MX)\n"
        << "      --timeout MS    time limit of each query in milliseconds (default 5000)\n"
        << "  -j, --jobs N        servers asked at the same time (default 16)\n"
        << "      --json          one JSON document instead of text\n"
        << "  -h, --help          show this help\n"
        << "      --version       show the version\n\n"
        << "Exit status: 0 every server answered, 1 at least one did not, 2 usage error.\n";
}

int UsageError(std::ostream& err, const std::string& message) {
    err << Program << ": " << message << "\n"
        << "Try '" << Program << " --help' for more information.\n";
    return 2;
}

// 2 on a usage error (already reported), -1 to go on, 0 when help or version was shown.
int ParseArguments(const std::vector<std::string>& args, TOptions& options, std::ostream& out,
                   std::ostream& err) {
    std::vector<std::string> storage(args);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    enum { OptTimeout = 1000, OptJson, OptVersion };
    static const option longOptions[] = {
        {"type", required_argument, nullptr, 't'},
        {"timeout", required_argument, nullptr, OptTimeout},
        {"jobs", required_argument, nullptr, 'j'},
        {"json", no_argument, nullptr, OptJson},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0; // restart getopt: RunLookup may be called more than once in one process
    const int argc = static_cast<int>(argv.size() - 1);
    for (;;) {
        const int c = getopt_long(argc, argv.data(), "+:t:j:h", longOptions, nullptr);
        if (c == -1) {
            break;
        }
        long number = 0;
        switch (c) {
        case 't':
            if (!ParseType(optarg, options.Type)) {
                return UsageError(err, std::string("invalid record type '") + optarg + "'");
            }
            break;
        case OptTimeout:
            if (!ParseNumber(optarg, 0, 3600000, number)) {
                return UsageError(err, std::string("invalid time limit '") + optarg +
                                           "' (milliseconds, 0 to 3600000)");
            }
            options.TimeoutMs = static_cast<int>(number);
            break;
        case 'j':
            if (!ParseNumber(optarg, 1, 1024, number)) {
                return UsageError(err, std::string("invalid number of jobs '") + optarg +
                                           "' (1 to 1024)");
            }
            options.Jobs = static_cast<int>(number);
            break;
        case OptJson:
            options.Json = true;
            break;
        case 'h':
            Usage(out);
            return 0;
        case OptVersion:
            out << Program << " " << TARNELO_VERSION << "\n";
            return 0;
        case ':': // a leading ':' in the option string makes getopt report a missing value
            return UsageError(err, std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return UsageError(err, std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind >= argc) {
        return UsageError(err, "missing DOMAIN");
    }
    options.Domain = Utf8ToAnsi(argv[optind++]);
    for (; optind < argc; ++optind) {
        options.Servers.push_back(Utf8ToAnsi(argv[optind]));
    }
    return -1;
}

std::string StatusName(const TServerResult& r) {
    switch (r.Report.Outcome) {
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
    default:
        return "error";
    }
}

std::string Why(const TServerResult& r, int timeoutMs) {
    switch (r.Report.Outcome) {
    case TQueryOutcome::ErrorRcode:
        return "the server answered RCODE " + std::to_string(r.Report.ResponseCode) + " " +
               RcodeName(r.Report.ResponseCode);
    case TQueryOutcome::TooShort:
        return "the reply was too short";
    case TQueryOutcome::Unresolved:
        return "the server name does not resolve";
    case TQueryOutcome::TimedOut:
        return "no reply within " + std::to_string(timeoutMs) + " ms";
    case TQueryOutcome::NoSocket:
        return "no socket could be made";
    default:
        return "the exchange failed";
    }
}

void Ask(const TOptions& options, size_t index, TServerResult& result) {
    TStringList lines;
    const TLookupSettings settings{options.TimeoutMs};
    if (options.Type == DnsProtocol::TypeMX) {
        result.Ok = FindMailServers(options.Servers[index], options.Domain, lines, settings,
                                    &result.Report);
    } else {
        result.Ok = LookupRecords(options.Servers[index], options.Domain, options.Type, lines,
                                  settings, &result.Report);
    }
    result.Lines = lines.Items();
}

void PrintBlock(std::ostream& out, const std::string& server, const TServerResult& r,
                bool mailHosts) {
    out << AnsiToUtf8("DNS: " + server) << '\n';
    for (const std::string& line : r.Lines) {
        out << AnsiToUtf8(mailHosts ? PresentHostName(line) : PresentRecordText(line)) << '\n';
    }
    out << '\n';
}

nlohmann::json JsonOf(const TOptions& options, const std::string& server, const TServerResult& r) {
    nlohmann::json entry;
    entry["server"] = AnsiToUtf8(server);
    entry["status"] = StatusName(r);
    if (r.Report.Outcome == TQueryOutcome::ErrorRcode) {
        entry["rcode"] = {{"number", r.Report.ResponseCode},
                          {"name", RcodeName(r.Report.ResponseCode)}};
    }
    entry["rtt_ms"] = std::round(r.Report.RoundTripMs * 1000.0) / 1000.0;
    nlohmann::json records = nlohmann::json::array();
    if (options.Type == DnsProtocol::TypeMX) {
        for (const std::string& line : r.Report.SortedLines) {
            const size_t comma = line.find(',');
            long preference = 0;
            ParseNumber(line.substr(0, comma), 0, 65535, preference);
            records.push_back({{"preference", preference},
                               {"host", AnsiToUtf8(PresentHostName(line.substr(comma + 1)))}});
        }
    } else {
        for (const std::string& line : r.Lines) {
            records.push_back(AnsiToUtf8(PresentRecordText(line)));
        }
    }
    entry["records"] = std::move(records);
    return entry;
}

} // namespace

int RunLookup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    TOptions options;
    if (const int status = ParseArguments(args, options, out, err); status >= 0) {
        return status;
    }
    if (options.Servers.empty()) {
        const std::string listFile = "dns.txt";
        if (!IsExistingFile(listFile)) {
            err << Program << ": no SERVER given and no dns.txt in the working directory\n";
            return 2;
        }
        try {
            TStringList servers;
            ReadLineFile(servers, listFile);
            options.Servers = servers.Items();
        } catch (const Exception& e) {
            err << Program << ": " << AnsiToUtf8(e.Message()) << '\n';
            return 2;
        }
        if (options.Servers.empty()) {
            err << Program << ": dns.txt holds no servers\n";
            return 2;
        }
    }

    const size_t n = options.Servers.size();
    std::vector<TServerResult> results(n);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    const size_t workers = std::min(static_cast<size_t>(options.Jobs), n);
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < n; i = next++) {
                TServerResult r;
                Ask(options, i, r);
                r.Done = true;
                const std::lock_guard lock(mutex);
                results[i] = std::move(r);
                finished.notify_all();
            }
        });
    }

    // Blocks are written in list order as soon as every earlier one is there.
    int status = 0;
    nlohmann::json servers = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i) {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return results[i].Done; });
        const TServerResult r = results[i];
        lock.unlock();
        if (!r.Ok) {
            status = 1;
            err << Program << ": " << AnsiToUtf8(options.Servers[i]) << ": "
                << Why(r, options.TimeoutMs) << '\n';
        }
        if (options.Json) {
            servers.push_back(JsonOf(options, options.Servers[i], r));
        } else {
            PrintBlock(out, options.Servers[i], r, options.Type == DnsProtocol::TypeMX);
            out.flush();
        }
    }
    for (std::thread& t : pool) {
        t.join();
    }
    if (options.Json) {
        nlohmann::json doc;
        doc["domain"] = AnsiToUtf8(options.Domain);
        doc["type"] = options.Type;
        doc["servers"] = std::move(servers);
        out << doc.dump(2) << '\n';
    }
    return status;
}
