#pragma once

#include "Verdict.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// What tarnelo-lookup shows of one server, in either mode, and how.
struct TServerReport {
    std::string Server;  // the entry as the user wrote it (UTF-8), or an NS name
    std::string Address; // where it was asked, empty under --pane
    bool Authoritative = false;
    std::string Status; // ok, timeout, rcode, short, malformed, truncated, unresolved, error
    int Rcode = 0;
    double RoundTripMs = 0;
    std::string Transport; // udp or tcp, empty under --pane
    bool Usable = false;
    std::string Why; // for standard error when not usable
    // Hosts (MX) or record texts, in the tool's code page, as the server sent them.
    std::vector<std::string> Lines;
    // For MX: the padded, sorted "preference,host" lines the hosts were cut from.
    std::vector<std::string> SortedLines;
    // With --hosts: per line, what the host lookups found.
    std::vector<THostAddresses> Hosts;
};

std::string RcodeName(int rcode);

// Why a server's reply was not usable, for standard error and the summary.
std::string WhyText(const std::string& status, int rcode, int timeoutMs, int error);

// "192.0.2.1:53" and "[2001:db8::1]:53" without the port; "no address" for an empty one.
std::string AddressHost(const std::string& address);

// The report's records as an answer to compare.
TAnswer AnswerOf(const TServerReport& report, bool mailHosts);

// Writes blocks (or collects their JSON) and the lines of the summary. Reports given to Add
// are written in list order as soon as every earlier one is there.
class TReportWriter {
public:
    TReportWriter(bool json, uint16_t type, std::ostream& out, std::ostream& err, size_t ordered);

    void Add(size_t index, TServerReport report);
    // Writes one block now; standard error names the server when its reply was not usable.
    void Emit(const TServerReport& report);
    // A line of the summary (text only).
    void Line(const std::string& text);
    bool Json() const { return FJson; }
    nlohmann::json& Document() { return FDocument; }
    // 1 once an emitted report was not usable, else 0.
    int Status() const { return FStatus; }
    // The JSON document goes out here. 2 when the output could not be written, else status.
    int Finish(const std::string& domain, int status);

private:
    bool FJson;
    uint16_t FType;
    std::ostream& FOut;
    std::ostream& FErr;
    std::vector<std::optional<TServerReport>> FOrdered;
    size_t FNext = 0;
    int FStatus = 0;
    nlohmann::json FDocument;
};
