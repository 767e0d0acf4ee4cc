#pragma once

#include "DomainRows.h"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

// --nagios: the monitoring-plugin convention. One status line (service, status, what it comes
// to, performance data after "|"), at most 20 lines of detail, and the plugin's exit status.
class TNagiosReport {
public:
    // service: "TARNELO-MX", "TARNELO-MAIL", …
    explicit TNagiosReport(std::string service) : FService(std::move(service)) {}
    // A domain's outcome, whose text summary's Differs, No answer and Problem lines are the
    // detail; brief: its --brief line.
    void Add(const TDomainOutcome& outcome, std::string brief);
    // The whole output. many: the status line sums up over the domains.
    std::string Render(bool many) const;
    int Status() const { return FWorst; }

private:
    struct TGroup {
        size_t Count = 0;
        std::vector<std::string> Names; // the first few
    };
    std::string FService;
    int FWorst = 0;
    size_t FDomains = 0;
    size_t FByStatus[3] = {0, 0, 0};
    TGroup FGroups[8]; // by TDomainState, then warnings, then a server without an answer
    std::vector<std::pair<std::string, std::string>> FDetail; // domain, line
    double FRttMaxMs = 0;
    // One domain's: its brief line and counts.
    std::string FBrief;
    size_t FAgree = 0;
    size_t FAnswering = 0;
    size_t FServers = 0;
    uint32_t FStaleForS = 0;
};

// "TARNELO-MX", "TARNELO-MAIL" under --mail, "TARNELO-TXT" for -t TXT.
std::string NagiosService(uint16_t type, bool mail);

// The status line of a run that could not start (a usage error, an unreadable list).
std::string NagiosUnknown(const std::string& service, const std::string& message);

// Under --nagios every way out is the plugin's: a run that ends before its status line (a usage
// error, an unreadable list, a failure) says UNKNOWN and exits 3. run: the lookup on the streams
// given.
bool PluginAsked(const std::vector<std::string>& args);
int RunAsPlugin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const std::function<int(std::ostream&, std::ostream&)>& run);
