#include "Options.h"

#include "ByteStrings.h"
#include "RecordTypes.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>
#include <string_view>

namespace {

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
    return RecordTypeFromText(text, type);
}

// "invalid WHAT 'VALUE'" and what follows: how every message about a bad value reads.
std::string Invalid(const char* what, const std::string& value, const std::string& rest) {
    return std::string("invalid ") + what + " '" + PresentUtf8Text(value) + "'" + rest;
}

template <typename TNumber>
TUsageProblem SetNumber(const std::string& value, long min, long max, TNumber& field,
                        const char* what, const char* rest) {
    long number = 0;
    if (!ParseNumber(value, min, max, number)) {
        return Invalid(what, value, rest);
    }
    field = static_cast<TNumber>(number);
    return std::nullopt;
}

template <bool TOptions::*Field> TUsageProblem Switch(const std::string&, TOptions& options) {
    options.*Field = true;
    return std::nullopt;
}

template <std::string TOptions::*Field>
TUsageProblem Keep(const std::string& value, TOptions& options) {
    options.*Field = value;
    return std::nullopt;
}

void Usage(std::ostream& out);

void Version(std::ostream& out) {
    out << Program << " " << TARNELO_VERSION << "\n";
}

// The help texts that name a default, made from its constant once: the other rows are literals,
// so reading the table costs no allocation for them.
const char* TimeoutHelp() {
    static const std::string text =
        "time limit of each server's exchange in milliseconds (default " +
        std::to_string(TOptions::DefaultTimeoutMs) + ")";
    return text.c_str();
}

const char* JobsHelp() {
    static const std::string text = "servers asked at the same time, 1-65535 (default " +
                                    std::to_string(DefaultJobs) + "; " +
                                    std::to_string(DefaultPaneJobs) + " with --pane)";
    return text.c_str();
}

} // namespace

const std::vector<TOptionInfo>& OptionTable() {
    static const std::vector<TOptionInfo> table = {
        {'t', "type", "TYPE", "record type, a number (1-65535) or a mnemonic (default MX)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             if (!ParseType(value, options.Type)) {
                 return Invalid("record type", value, "");
             }
             return std::nullopt;
         },
         TCompletion::RecordTypes},
        {0, "timeout", "MS", TimeoutHelp(),
         // 0 would end every exchange before its reply could come.
         [](const std::string& value, TOptions& options) {
             return SetNumber(value, 1, 3600000, options.TimeoutMs, "time limit",
                              " for --timeout (milliseconds, 1 to 3600000)");
         }},
        {0, "tries", "N",
         "datagrams sent to a server that has not answered, at evenly spaced moments within "
         "the time limit, 1-10 (default 3; one with --pane)",
         [](const std::string& value, TOptions& options) {
             return SetNumber(value, 1, 10, options.Tries, "number of tries",
                              " for --tries (1 to 10)");
         }},
        {'j', "jobs", "N", JobsHelp(),
         [](const std::string& value, TOptions& options) {
             return SetNumber(value, 1, 65535, options.Jobs, "number of jobs", " (1 to 65535)");
         }},
        {'f', "servers-file", "FILE",
         "read the servers from FILE, one a line ('-': standard input; a regular file or a "
         "pipe, lines up to 4096 bytes, at most 1000000 servers); a # at the start of a line "
         "or after white space starts a comment",
         Keep<&TOptions::ServersFile>, TCompletion::FileNames},
        {0, "json", nullptr, "one JSON document instead of text", Switch<&TOptions::Json>},
        {0, "auth", nullptr,
         "find the domain's authoritative servers, ask each of them directly, show their "
         "answers first and compare every listed server against theirs",
         Switch<&TOptions::Auth>},
        {0, "auth-via", "SERVER",
         "find the authoritative servers through SERVER instead of the first listed one "
         "(implies --auth)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             options.Auth = true;
             options.AuthVia = ParseServer(value);
             options.AuthViaText = value;
             return std::nullopt;
         }},
        {0, "expect", "LIST",
         "the mail hosts the domain should have, as 'HOST' or 'PREF HOST' separated by commas "
         "(a host without a preference takes any): the reference every server is compared "
         "with (MX only)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             options.Expect = value;
             options.ExpectGiven = true;
             return std::nullopt;
         }},
        {0, "watch", nullptr,
         "ask again every --interval seconds until every server that answers gives the "
         "reference; print what changed, one line each, and the state after each round",
         Switch<&TOptions::Watch>},
        {0, "interval", "SECONDS", "time between the rounds of --watch, at least 1 (default 60)",
         [](const std::string& value, TOptions& options) {
             options.IntervalGiven = true;
             return SetNumber(value, 1, 86400, options.IntervalS, "interval",
                              " for --interval (seconds, 1 to 86400)");
         }},
        {0, "until", "DURATION",
         "end --watch if it is not done by then, with the exit status of its last round (3 "
         "while a server differs, 1 if none ever answered): a number and a unit, s, m or h "
         "(90s, 45m, 2h)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             if (!ParseDuration(value, options.UntilS)) {
                 return Invalid("duration", value,
                                " for --until (a number above zero and s, m or h: 90s, 45m, 2h)");
             }
             return std::nullopt;
         }},
        {0, "hosts", nullptr,
         "ask each server for the addresses of the mail hosts it gave (the 16 of lowest "
         "preference at most) and name the problems found (MX only)",
         Switch<&TOptions::Hosts>},
        {0, "mail", nullptr,
         "check the domain's whole mail set-up as every server sees it: MX with the checks of "
         "--hosts, then SPF (its include chain too), DMARC, MTA-STS (its policy too), TLS-RPT, "
         "the DKIM keys of --dkim and the TLSA records of the mail hosts; one verdict per kind "
         "and the problems found (MX only)",
         Switch<&TOptions::Mail>},
        {0, "dkim", "SELECTORS",
         "with --mail, the DKIM selectors whose keys to check, separated by commas (s1,s2)",
         [](const std::string& value, TOptions& options) -> TUsageProblem {
             std::string problem;
             if (!ParseSelectors(value, options.Selectors, problem)) {
                 return Invalid("--dkim", value, ": " + problem);
             }
             return std::nullopt;
         }},
        {0, "tls-ca", "FILE",
         "also trust the CA certificates in FILE (PEM) for tls:// and https:// servers, "
         "beside the system's trust store",
         Keep<&TOptions::TlsCa>},
        {0, "insecure", nullptr,
         "check no certificate of tls:// and https:// servers (chain, dates, name); said in "
         "the summary",
         Switch<&TOptions::Insecure>},
        {0, "pane", nullptr,
         "exactly the window's lookup and pane: one UDP datagram, IPv4, no EDNS, no TCP, the "
         "domain's bytes as they stand",
         Switch<&TOptions::Pane>},
        {'h', "help", nullptr, "show this help", Usage},
        {0, "version", nullptr, "show the version", Version},
    };
    return table;
}

const std::vector<TExitStatusInfo>& ExitStatusTable() {
    static const std::vector<TExitStatusInfo> table = {
        {0, "every server gave a usable reply and all agree"},
        {1, "a server gave no usable reply (standard error names it and why), and nothing "
            "else is wrong"},
        {3, "the servers disagree or differ from the reference (--expect, the authoritative "
            "answer, or the majority), there is no clear majority, the authoritative servers "
            "are out of sync or disagree, one is lame, the parent's delegation differs from the "
            "zone's NS set or glue, a checked mail host has a problem, the domain does not exist "
            "under --hosts or --mail, --mail found a problem, the zone's signatures are expired "
            "or not yet valid, or DNSSEC validation fails at a server; this outranks 1"},
        {2, "a usage error, an unreadable or empty server list, or a failure of the program "
            "itself (memory, threads, writing the output); this outranks every other"},
    };
    return table;
}

namespace {

// text wrapped at 80 columns, every line after the first indented by indent.
std::string Wrapped(const std::string& text, size_t first, size_t indent) {
    std::string out;
    size_t column = first;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t word = end - start;
        if (column > indent && column + 1 + word > 80) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (column > first || !out.empty()) {
            out += ' ';
            ++column;
        }
        out.append(text, start, word);
        column += word;
        start = end + 1;
    }
    return out;
}

void Usage(std::ostream& out) {
    out << "Usage: " << Program << " [OPTIONS] DOMAIN [SERVER...]\n"
        << "Ask each name server for the mail servers (or other records) of DOMAIN.\n"
        << "Without SERVER and -f, the servers are read from dns.txt in the working\n"
        << "directory.\n"
        << "A SERVER is an IPv4 or IPv6 address or a host name, with an optional port:\n"
        << "192.0.2.53, @192.0.2.53, 2001:db8::53, [2001:db8::53]:5353, ns.example:5353;\n"
        << "over TLS tls://dns.example[:853] or tls://dns.example@192.0.2.53 (the address\n"
        << "asked, the certificate checked for the name); over HTTPS\n"
        << "https://dns.example[:443]/dns-query or https://dns.example@192.0.2.53/dns-query.\n\n";
    for (const TOptionInfo& o : OptionTable()) {
        std::string left = o.Short != 0 ? std::string("  -") + o.Short + ", " : "      ";
        left += std::string("--") + o.Long;
        if (o.Value != nullptr) {
            left += std::string(" ") + o.Value;
        }
        if (left.size() >= 26) {
            out << left << "\n" << std::string(26, ' ');
        } else {
            out << left << std::string(26 - left.size(), ' ');
        }
        out << Wrapped(o.Help, 26, 26) << "\n";
    }
    out << "\nExit status:\n";
    for (const TExitStatusInfo& s : ExitStatusTable()) {
        out << "  " << s.Status << "  " << Wrapped(s.Meaning, 5, 5) << "\n";
    }
}

// The option as the user wrote it, for a message about it: a long option up to its "=", a
// short one as the letter given when it is plain ASCII, else the whole word in the bytes typed.
std::string OptionAsGiven(char** argv, int failedAt) {
    const std::string word = argv[failedAt];
    if (word.rfind("--", 0) == 0) {
        return PresentUtf8Text(word.substr(0, word.find('=')));
    }
    if (optopt > 0 && optopt < 128 && std::isprint(optopt) != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return PresentUtf8Text(word);
}

// getopt's answer for a row: a short option is its letter, a long-only option the number of its
// row from LongOnly on.
constexpr int LongOnly = 1000;

int GetoptId(size_t row) {
    const TOptionInfo& o = OptionTable()[row];
    return o.Short != 0 ? o.Short : LongOnly + static_cast<int>(row);
}

struct TGetoptTables {
    std::vector<option> Long;
    std::string Short;
};

TGetoptTables GetoptTables() {
    const std::vector<TOptionInfo>& table = OptionTable();
    // ':' first: a missing value is told apart from an unknown option.
    TGetoptTables tables{{}, ":"};
    for (size_t i = 0; i < table.size(); ++i) {
        const TOptionInfo& o = table[i];
        tables.Long.push_back(
            {o.Long, o.Value != nullptr ? required_argument : no_argument, nullptr, GetoptId(i)});
        if (o.Short != 0) {
            tables.Short += o.Short;
            tables.Short += o.Value != nullptr ? ":" : "";
        }
    }
    tables.Long.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

// The row getopt's answer names; nullptr for a missing value or an unknown option.
const TOptionInfo* RowOf(int id) {
    for (size_t i = 0; i < OptionTable().size(); ++i) {
        if (GetoptId(i) == id) {
            return &OptionTable()[i];
        }
    }
    return nullptr;
}

// The options that do not go together, once all are read; the first that applies is told.
TUsageProblem CombinationProblem(const TOptions& options) {
    if (options.Pane && (options.Auth || options.Hosts || options.ExpectGiven || options.Watch ||
                         !options.TlsCa.empty() || options.Insecure || options.Mail ||
                         !options.Selectors.empty())) {
        return "--pane shows the window's pane only: no --auth, --auth-via, --hosts, --expect, "
               "--watch, --mail, --dkim, --tls-ca or --insecure with it";
    }
    const bool mx = options.Type == DnsProtocol::TypeMX;
    if (options.Mail && !mx) {
        return "--mail starts from the mail hosts: it needs the type MX";
    }
    if (!options.Selectors.empty() && !options.Mail) {
        return "--dkim names the selectors --mail checks: it needs --mail";
    }
    if (options.IntervalGiven && !options.Watch) {
        return "--interval is the time between the rounds of --watch: it needs --watch";
    }
    if (options.UntilS > 0 && !options.Watch) {
        return "--until ends --watch: it needs --watch";
    }
    if (options.Hosts && !mx) {
        return "--hosts checks mail hosts: it needs the type MX";
    }
    if (options.ExpectGiven && !mx) {
        return "--expect names mail hosts: it needs the type MX";
    }
    return std::nullopt;
}

} // namespace

bool ParseSelectors(const std::string& text, std::vector<std::string>& selectors,
                    std::string& problem) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string s = text.substr(start, comma - start);
        // A selector is one or more labels of letters, digits, '-' and '_' (RFC 6376 3.1).
        bool ok = !s.empty() && s.front() != '.' && s.back() != '.' &&
                  s.find("..") == std::string::npos && s.size() <= 200;
        size_t label = 0;
        for (const char c : s) {
            label = c == '.' ? 0 : label + 1;
            ok = ok && label <= 63 &&
                 (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
                  c == '.');
        }
        if (!ok) {
            problem = s.empty() ? "an empty selector"
                                : "'" + PresentUtf8Text(s) +
                                      "' is no selector (labels of letters, digits, - and _)";
            return false;
        }
        if (std::find(out.begin(), out.end(), AsciiLower(s)) == out.end()) {
            out.push_back(AsciiLower(s));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    selectors = std::move(out);
    return true;
}

std::string SelectorLengthProblem(const std::vector<std::string>& selectors,
                                  const std::string& domain) {
    const std::string_view bare = !domain.empty() && domain.back() == '.'
                                      ? std::string_view(domain).substr(0, domain.size() - 1)
                                      : std::string_view(domain);
    for (const std::string& s : selectors) {
        // In wire form a name takes two bytes more than its text without the final dot.
        const size_t wire = s.size() + std::string_view("._domainkey.").size() + bare.size() + 2;
        if (wire > 255) {
            return "--dkim selector '" + s + "' makes " + s + "._domainkey." + std::string(bare) +
                   " " + std::to_string(wire) +
                   " bytes long in wire form, over the 255 a name may have";
        }
    }
    return {};
}

bool ParseDuration(const std::string& text, long& seconds) {
    if (text.size() < 2) {
        return false;
    }
    const char unit = text.back();
    const long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size() - 1;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (scale == 0 || ec != std::errc() || end != last || value <= 0 || *first == '+' ||
        value > 366L * 24 * 3600 / scale) {
        return false;
    }
    seconds = value * scale;
    return true;
}

std::string_view WithoutDigAt(std::string_view entry) {
    return !entry.empty() && entry.front() == '@' ? entry.substr(1) : entry;
}

int UsageError(std::ostream& err, const std::string& message) {
    err << Program << ": " << message << "\n"
        << "Try '" << Program << " --help' for more information.\n";
    return 2;
}

TStop ParseArguments(const std::vector<std::string>& args, TOptions& options, std::ostream& out,
                     std::ostream& err) {
    std::vector<std::string> storage(args);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const TGetoptTables tables = GetoptTables();
    optind = 0; // restart getopt: it may run more than once in one process
    opterr = 0;
    const int argc = static_cast<int>(argv.size() - 1);
    for (;;) {
        // Options may follow the operands, as GNU tools allow; "--" ends them.
        optopt = 0;
        // The word getopt is about to read, for a message naming an option in it.
        const int word = optind == 0 ? 1 : optind;
        const int c =
            getopt_long(argc, argv.data(), tables.Short.c_str(), tables.Long.data(), nullptr);
        if (c == -1) {
            break;
        }
        const TOptionInfo* row = RowOf(c);
        if (row == nullptr && c == ':') {
            return UsageError(err, "option '" + OptionAsGiven(argv.data(), optind - 1) +
                                       "' needs a value");
        }
        if (row == nullptr) {
            return UsageError(err, "unknown option '" +
                                       OptionAsGiven(argv.data(), std::min(word, argc - 1)) + "'");
        }
        if (const TOptionShow* show = std::get_if<TOptionShow>(&row->Action)) {
            (*show)(out);
            return 0;
        }
        const TOptionHandler handler = std::get<TOptionHandler>(row->Action);
        if (const TUsageProblem problem = handler(optarg != nullptr ? optarg : "", options)) {
            return UsageError(err, *problem);
        }
    }
    if (optind >= argc) {
        return UsageError(err, "missing DOMAIN");
    }
    options.Domain = argv[optind++];
    for (; optind < argc; ++optind) {
        options.Servers.Add(WithoutDigAt(argv[optind]));
    }
    if (const TUsageProblem problem = CombinationProblem(options)) {
        return UsageError(err, *problem);
    }
    if (options.Jobs == 0) {
        options.Jobs = options.Pane ? DefaultPaneJobs : DefaultJobs;
    }
    return std::nullopt;
}
