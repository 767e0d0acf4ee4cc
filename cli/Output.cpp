#include "Output.h"

#include "ByteStrings.h"
#include "CodePage.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <ostream>

std::string RcodeName(int rcode) {
    static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                  "NXRRSET", "NOTAUTH", "NOTZONE"};
    if (rcode >= 0 && rcode < static_cast<int>(std::size(names))) {
        return names[rcode];
    }
    return "RCODE" + std::to_string(rcode);
}

namespace {
std::string Shown(const std::string& line, bool mailHosts) {
    return AnsiToUtf8(mailHosts ? PresentHostName(line) : PresentRecordText(line));
}
} // namespace

void PrintBlock(std::ostream& out, const TServerReport& report, bool mailHosts) {
    out << "DNS: " << report.Server << '\n';
    for (const std::string& line : report.Lines) {
        out << Shown(line, mailHosts) << '\n';
    }
    out << '\n';
}

nlohmann::json JsonOf(const TServerReport& report, bool mailHosts) {
    nlohmann::json entry;
    entry["server"] = report.Server;
    if (!report.Address.empty()) {
        entry["address"] = report.Address;
    }
    entry["status"] = report.Status;
    if (report.Status == "rcode") {
        entry["rcode"] = {{"number", report.Rcode}, {"name", RcodeName(report.Rcode)}};
    }
    entry["rtt_ms"] = std::round(report.RoundTripMs * 1000.0) / 1000.0;
    if (!report.Transport.empty()) {
        entry["transport"] = report.Transport;
    }
    nlohmann::json records = nlohmann::json::array();
    if (mailHosts) {
        for (const std::string& line : report.SortedLines) {
            const size_t comma = line.find(',');
            int preference = 0;
            std::from_chars(line.data(), line.data() + std::min(comma, line.size()), preference);
            records.push_back({{"preference", preference},
                               {"host", Shown(line.substr(comma + 1), true)}});
        }
    } else {
        for (const std::string& line : report.Lines) {
            records.push_back(Shown(line, false));
        }
    }
    entry["records"] = std::move(records);
    return entry;
}
