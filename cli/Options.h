#pragma once

#include "CompactStrings.h"
#include "DnsProtocol.h"
#include "ServerListLabels.h"
#include "Servers.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// tarnelo-lookup's options. The table below is the one description of them: getopt's tables,
// --help, the manual page and the shell completion are all made from it, and each row's handler
// takes the option's value.

struct TOptions;

// The exit status a step of the front end stops the run with, or nothing to go on.
using TStop = std::optional<int>;

// A usage problem in words, or nothing.
using TUsageProblem = std::optional<std::string>;
// Reads an option's value (empty for a switch) into the settings.
using TOptionHandler = TUsageProblem (*)(const std::string& value, TOptions& options);
// --help and --version: what they write, after which nothing more is read.
using TOptionShow = void (*)(std::ostream& out);

// What the shell completion offers for an option's value.
enum class TCompletion { None, RecordTypes, FileNames };

struct TOptionInfo {
    char Short; // 0 when there is none
    const char* Long;
    const char* Value; // the value's name, nullptr for a switch
    const char* Help;
    std::variant<TOptionHandler, TOptionShow> Action;
    TCompletion Completion = TCompletion::None;
};

const std::vector<TOptionInfo>& OptionTable();

struct TExitStatusInfo {
    int Status;
    const char* Meaning;
};

const std::vector<TExitStatusInfo>& ExitStatusTable();

inline constexpr int DefaultJobs = 10000;
inline constexpr int DefaultPaneJobs = 16;

struct TOptions {
    static constexpr int DefaultTimeoutMs = DnsProtocol::DefaultTimeoutMs;

    uint16_t Type = DnsProtocol::TypeMX;
    int TimeoutMs = DefaultTimeoutMs;
    int Tries = 3;
    int Jobs = 0; // 0: the mode's default
    bool Json = false;
    bool Pane = false;
    bool Auth = false;
    std::optional<TServerEntry> AuthVia; // read once here; none: the first listed server
    std::string AuthViaText;             // as given, for its error
    bool AnySecure = false;              // a server entry is TLS or HTTPS; set with Servers
    bool Hosts = false;
    bool Watch = false;
    long IntervalS = 60;
    bool IntervalGiven = false;
    long UntilS = 0;    // 0: no end but agreement
    std::string Expect; // --expect's list, checked when the run starts
    bool ExpectGiven = false;
    bool Mail = false;                  // --mail
    std::vector<std::string> Selectors; // --dkim, lower case, each once
    std::string TlsCa;                  // --tls-ca
    bool Insecure = false;              // --insecure
    std::string ServersFile;            // -f; "-" is standard input
    std::string Domain;                 // as given (UTF-8)
    TCompactStrings Servers;            // as given (UTF-8), without dig's "@"
    TServerLabels Labels;               // the comments of -f's entries
    bool Dnssec = false;                // --dnssec
    std::string TrustAnchor;            // --trust-anchor; empty: the root's
    bool NoSmtp = false;                // --no-smtp
    int SmtpPort = 25;                  // --smtp-port
    bool SmtpPortGiven = false;
    std::string Helo; // --helo; empty: the machine's name
    // Many domains, and the outputs for scripts and monitoring.
    std::string DomainsFile; // --domains; "-" is standard input
    bool Brief = false;      // --brief
    bool Csv = false;        // --csv
    bool NoHeader = false;   // --no-header
    bool Nagios = false;     // --nagios
};

// 2 on a usage error (already reported), 0 when help or version was shown, nothing to go on.
TStop ParseArguments(const std::vector<std::string>& args, TOptions& options, std::ostream& out,
                     std::ostream& err);

int UsageError(std::ostream& err, const std::string& message);

// A server as dig's users write it, "@192.0.2.53", without its "@": the entry shown and asked.
std::string_view WithoutDigAt(std::string_view entry);

// --dkim's list: selectors separated by commas. False, with the problem, for anything else.
bool ParseSelectors(const std::string& text, std::vector<std::string>& selectors,
                    std::string& problem);
// A selector whose key's name SELECTOR._domainkey.DOMAIN would be longer than a name may be (255
// bytes in wire form); domain in A-labels. Empty when every one fits.
std::string SelectorLengthProblem(const std::vector<std::string>& selectors,
                                  const std::string& domain);

// "90s", "45m", "2h": a number above zero and a unit. False for anything else.
bool ParseDuration(const std::string& text, long& seconds);

inline constexpr const char* Program = "tarnelo-lookup";
