/*
 * Turns the command line into TOptions. The getopt_long tables are built from the option table's
 * rows, and each option found runs its row's handler; help and version print and stop the parse.
 * The operands become the domain and the servers, and conflicting options are refused afterwards
 * with the first message that applies. The file also holds the value readers shared with the table
 * (numbers, types, selectors, durations) and the help text, wrapped at 80 columns. Every usage
 * problem goes through UsageError, which gives status 2.
 */
#include "Options.h"

#include "ByteStrings.h"
#include "OptionParts.h"
#include "RecordTypes.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ostream>
#include <string_view>

namespace OptionParts {

// Rejects the empty string, trailing text ("12x"), a leading '+' or blank, and values out of
// range; from_chars reports overflow of long as an error, so huge inputs fail instead of wrapping.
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

// Invalid("port", "0", " for --smtp-port (1 to 65535)") gives "invalid port '0' for --smtp-port (1
// to 65535)".
std::string Invalid(const char* what, const std::string& value, const std::string& rest) {
    return std::string("invalid ") + what + " '" + PresentUtf8Text(value) + "'" + rest;
}

void Version(std::ostream& out) {
    out << Program << " " << TARNELO_VERSION << "\n";
}

// Built on the first call; the static keeps the returned pointer valid for as long as the table
// that holds it.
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

} // namespace OptionParts

using namespace OptionParts;

namespace {

// text wrapped at 80 columns, every line after the first indented by indent.
std::string Wrapped(const std::string& text, size_t first, size_t indent) {
    // Greedy wrapping: a word stays on the current line unless the line already reaches past
    // indent and the word, with its space, would pass column 80. With indent 26, a 10-letter word
    // at column 70 needs 81, so it starts a new line at 26. The first word gets no leading space,
    // and a word longer than the room at indent still stays on its line.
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

} // namespace

void OptionParts::Usage(std::ostream& out) {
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
        // The left column is 26 wide: "  -f, --servers-file FILE" (25) is padded by one, and text
        // that reaches 26 puts its help on the next line, indented the same.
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
        // "  N  " is five characters, hence the wrap column of 5.
        out << "  " << s.Status << "  " << Wrapped(s.Meaning, 5, 5) << "\n";
    }
}

namespace {

// The option as the user wrote it, for a message about it: a long option up to its "=", a
// short one as the letter given when it is plain ASCII, else the whole word in the bytes typed.
std::string OptionAsGiven(char** argv, int failedAt) {
    const std::string word = argv[failedAt];
    if (word.rfind("--", 0) == 0) {
        return PresentUtf8Text(word.substr(0, word.find('=')));
    }
    // optopt holds the offending short letter; a byte outside printable ASCII, such as part of a
    // UTF-8 character, would print badly on its own, so the whole word is shown instead.
    if (optopt > 0 && optopt < 128 && std::isprint(optopt) != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return PresentUtf8Text(word);
}

// getopt's answer for a row: a short option is its letter, a long-only option the number of its
// row from LongOnly on.
constexpr int LongOnly = 1000;

// Short letters are below 128 and long-only ids are 1000 plus the row, so the two never collide;
// --timeout, in row 1, is 1001.
int GetoptId(size_t row) {
    const TOptionInfo& o = OptionTable()[row];
    return o.Short != 0 ? o.Short : LongOnly + static_cast<int>(row);
}

struct TGetoptTables {
    std::vector<option> Long;
    std::string Short;
};

// For this table the short string comes out as ":t:j:f:h". Each long entry has a null flag, so
// getopt_long returns its id, and the all-zero entry ends the list as getopt_long requires.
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
    // getopt's ':' and '?' match no row, since no short letter is ':' or '?' and long-only ids
    // start at 1000.
    for (size_t i = 0; i < OptionTable().size(); ++i) {
        if (GetoptId(i) == id) {
            return &OptionTable()[i];
        }
    }
    return nullptr;
}

// --domains and the outputs for scripts: what goes with them.
TUsageProblem DomainsProblem(const TOptions& o) {
    // Counts the output switches: --json with --csv gives 2 and is refused.
    const int outputs = int{o.Json} + int{o.Brief} + int{o.Csv} + int{o.Nagios};
    if (outputs > 1) {
        return "--json, --brief, --csv and --nagios are outputs of their own: give one of them";
    }
    if (o.NoHeader && !o.Csv) {
        return "--no-header leaves out the header row of --csv: it needs --csv";
    }
    const bool scripts = !o.DomainsFile.empty() || o.Brief || o.Csv || o.Nagios;
    if (scripts && (o.Watch || o.Pane)) {
        return "--watch and --pane follow one domain as a person reads it: no --domains, "
               "--brief, --csv or --nagios with them";
    }
    // Both lists would be read from one stream.
    if (o.DomainsFile == "-" && o.ServersFile == "-") {
        return "--domains and -f cannot both read standard input";
    }
    return std::nullopt;
}

// The options that do not go together, once all are read; the first that applies is told.
TUsageProblem CombinationProblem(const TOptions& options) {
    // Checked in this order, so --pane with --mail shows the --pane message, not the MX one.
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
    if (!options.TrustAnchor.empty() && !options.Dnssec) {
        return "--trust-anchor names what --dnssec validates from: it needs --dnssec";
    }
    if (options.Pane && options.Dnssec) {
        return "--pane shows the window's pane only: no --dnssec with it";
    }
    if ((options.NoSmtp || options.SmtpPortGiven || !options.Helo.empty()) && !options.Mail) {
        return "--no-smtp, --smtp-port and --helo are about --mail's SMTP checks: they need --mail";
    }
    // DomainsProblem runs last, after every type check and every check that an option needs
    // another.
    if (const TUsageProblem problem = DomainsProblem(options)) {
        return problem;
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
        // With no comma left, comma is npos and substr takes the rest; an empty piece, from "",
        // "a,,b" or a trailing comma, is refused as an empty selector.
        const std::string s = text.substr(start, comma - start);
        // A selector is one or more labels of letters, digits, '-' and '_' (RFC 6376 3.1).
        bool ok = !s.empty() && s.front() != '.' && s.back() != '.' &&
                  s.find("..") == std::string::npos && s.size() <= 200;
        size_t label = 0;
        for (const char c : s) {
            // label counts the characters since the last dot, which holds each label to 63.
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
        // Lower-cased and deduplicated in first-seen order: "S1,s1,s2" gives s1, s2.
        if (std::find(out.begin(), out.end(), AsciiLower(s)) == out.end()) {
            out.push_back(AsciiLower(s));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // selectors is replaced only once every piece has passed; on failure it keeps its old
    // contents.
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
    // An empty result means every selector fits.
    return {};
}

bool ParseDuration(const std::string& text, long& seconds) {
    // At least one digit and the unit are needed.
    if (text.size() < 2) {
        return false;
    }
    const char unit = text.back();
    const long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size() - 1;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The number must use every character before the unit and be above 0; the cap of 366 days in
    // the given unit (at most 8784 for h) also keeps value * scale from overflowing.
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
    // 2 is the usage-error status of the exit-status table.
    return 2;
}

TStop ParseArguments(const std::vector<std::string>& args, TOptions& options, std::ostream& out,
                     std::ostream& err) {
    // getopt_long needs writable char* and may reorder argv, so it works on a copy; the closing
    // null is part of the argv form.
    std::vector<std::string> storage(args);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const TGetoptTables tables = GetoptTables();
    optind = 0; // restart getopt: it may run more than once in one process
    // Silences getopt's own messages, so that every problem is reported through UsageError
    // instead.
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
        // The leading ':' in the short string makes a missing value come back as ':' with optind
        // already past the option, so optind - 1 names the option.
        if (row == nullptr && c == ':') {
            return UsageError(err, "option '" + OptionAsGiven(argv.data(), optind - 1) +
                                       "' needs a value");
        }
        if (row == nullptr) {
            // word is clamped to argc - 1 so the index stays within the arguments.
            return UsageError(err, "unknown option '" +
                                       OptionAsGiven(argv.data(), std::min(word, argc - 1)) + "'");
        }
        // --help and --version print and end the parse with status 0, before any later option is
        // read or checked.
        if (const TOptionShow* show = std::get_if<TOptionShow>(&row->Action)) {
            (*show)(out);
            return 0;
        }
        const TOptionHandler handler = std::get<TOptionHandler>(row->Action);
        // A switch has no optarg, so its handler gets an empty string.
        if (const TUsageProblem problem = handler(optarg != nullptr ? optarg : "", options)) {
            return UsageError(err, *problem);
        }
    }
    // A list of domains leaves every operand a server.
    if (optind >= argc && options.DomainsFile.empty()) {
        return UsageError(err, "missing DOMAIN");
    }
    // After the loop getopt_long leaves optind at the first operand, which is the domain unless a
    // domain list was given.
    if (options.DomainsFile.empty()) {
        options.Domain = argv[optind++];
    }
    for (; optind < argc; ++optind) {
        options.Servers.Add(WithoutDigAt(argv[optind]));
    }
    if (const TUsageProblem problem = CombinationProblem(options)) {
        return UsageError(err, *problem);
    }
    // Chosen only after the whole line is read, since the default depends on --pane wherever it
    // appeared.
    if (options.Jobs == 0) {
        options.Jobs = options.Pane ? DefaultPaneJobs : DefaultJobs;
    }
    return std::nullopt;
}
