/*
 * Turns each server's report into a text block or a JSON entry, names servers whose reply was not
 * usable on standard error, and turns reports into answers to compare. TReportWriter keeps reports
 * in slots sized at construction and emits them in index order as soon as every earlier slot is
 * filled. Emit writes a text block at once, or adds an entry to the JSON document. Finish writes
 * that document last and turns a failed standard output into status 2.
 */
#include "Output.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "DnsProtocol.h"
#include "Options.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <ostream>

std::string RcodeName(int rcode) {
    static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                  "NXRRSET", "NOTAUTH", "NOTZONE"};
    // Only codes 0 to 10 have names here; any other, such as 16, reads "RCODE16".
    if (rcode >= 0 && rcode < static_cast<int>(std::size(names))) {
        return names[rcode];
    }
    return "RCODE" + std::to_string(rcode);
}

namespace {

std::string Shown(const std::string& line, bool mailHosts) {
    return AnsiToUtf8(mailHosts ? PresentHostName(line) : PresentRecordText(line));
}

int PreferenceOf(const std::string& sortedLine) {
    // With no comma, npos makes the whole line the digits to read. A line that does not start with
    // digits leaves the preference at 0, so "10,mail.example" gives 10.
    const size_t comma = sortedLine.find(',');
    int preference = 0;
    std::from_chars(sortedLine.data(), sortedLine.data() + std::min(comma, sortedLine.size()),
                    preference);
    return preference;
}

// With --hosts, what the host lookups found, after the host.
std::string HostNote(const THostAddresses& h) {
    if (!h.Asked) {
        return {};
    }
    if (!h.AliasTarget.empty()) {
        return "  alias of " + AnsiToUtf8(PresentHostName(h.AliasTarget));
    }
    if (h.Addresses.empty()) {
        return h.Answered ? "  no address" : "  addresses unknown";
    }
    std::string note = " ";
    for (const std::string& a : h.Addresses) {
        note += (note.size() == 1 ? " " : ", ") + a;
    }
    return note;
}

} // namespace

std::string AddressHost(const std::string& address) {
    if (address.empty()) {
        return "no address";
    }
    // "[2001:db8::1]:53" is cut between the brackets. Other addresses lose the part after their
    // last colon, or stay whole when they have none.
    if (address.front() == '[') {
        return address.substr(1, address.find(']') - 1);
    }
    return address.substr(0, address.rfind(':'));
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
    // The named statuses are checked first; only then does a nonzero errno give the system's
    // message.
    if (error != 0) {
        return std::string("the exchange failed: ") + std::strerror(error);
    }
    return "no socket could be made";
}

TAnswer AnswerOf(const TServerReport& report, bool mailHosts) {
    TAnswer answer;
    for (size_t i = 0; i < report.Lines.size(); ++i) {
        // -1 marks "no preference": the report is not MX, or it has no sorted line at this index.
        const int preference =
            mailHosts && i < report.SortedLines.size() ? PreferenceOf(report.SortedLines[i]) : -1;
        answer.push_back({preference, report.Lines[i]});
    }
    return answer;
}

TReportWriter::TReportWriter(bool json, uint16_t type, std::ostream& out, std::ostream& err,
                             size_t ordered)
    : FJson(json), FType(type), FOut(out), FErr(err), FOrdered(ordered) {
    // The key exists even when no non-authoritative report ever arrives; "authoritative" appears
    // only once such a report does.
    FDocument["servers"] = nlohmann::json::array();
}

void TReportWriter::Add(size_t index, TServerReport report) {
    FOrdered[index] = std::move(report);
    // With three slots, Add(1) writes nothing while slot 0 is empty; a later Add(0) writes 0 and
    // then 1, leaving FNext at 2.
    while (FNext < FOrdered.size() && FOrdered[FNext]) {
        Emit(*FOrdered[FNext]);
        // The written report is dropped so its slot no longer holds it.
        FOrdered[FNext].reset();
        ++FNext;
    }
}

void TReportWriter::Emit(const TServerReport& r) {
    const bool mail = FType == DnsProtocol::TypeMX;
    if (!r.Usable) {
        // Once set, the status stays 1, whatever comes later.
        FStatus = 1;
        FErr << Program << ": " << (r.Authoritative ? "authoritative server " : "") << r.Server
             << ": " << r.Why << '\n';
    }
    if (FJson) {
        nlohmann::json entry;
        entry["server"] = r.Server;
        if (!r.Address.empty()) {
            entry["address"] = r.Address;
        }
        entry["status"] = r.Status;
        if (r.Status == "rcode") {
            entry["rcode"] = {{"number", r.Rcode}, {"name", RcodeName(r.Rcode)}};
        }
        // Rounds to three decimals: 12.34567 ms becomes 12.346.
        entry["rtt_ms"] = std::round(r.RoundTripMs * 1000.0) / 1000.0;
        if (!r.Transport.empty()) {
            entry["transport"] = r.Transport;
        }
        nlohmann::json records = nlohmann::json::array();
        for (size_t i = 0; i < r.Lines.size(); ++i) {
            if (!mail) {
                records.push_back(Shown(r.Lines[i], false));
                continue;
            }
            nlohmann::json record = {
                {"preference", i < r.SortedLines.size() ? PreferenceOf(r.SortedLines[i]) : 0},
                {"host", Shown(r.Lines[i], true)}};
            if (i < r.Hosts.size() && r.Hosts[i].Asked) {
                record["addresses"] = r.Hosts[i].Addresses;
                if (!r.Hosts[i].AliasTarget.empty()) {
                    record["alias_of"] = Shown(r.Hosts[i].AliasTarget, true);
                }
            }
            records.push_back(std::move(record));
        }
        entry["records"] = std::move(records);
        if (r.Authoritative) {
            FDocument["authoritative"]["servers"].push_back(std::move(entry));
        } else {
            FDocument["servers"].push_back(std::move(entry));
        }
        return;
    }
    if (r.Authoritative) {
        FOut << "AUTH: " << r.Server << " (" << AddressHost(r.Address) << ")\n";
    } else {
        FOut << "DNS: " << r.Server << '\n';
    }
    for (size_t i = 0; i < r.Lines.size(); ++i) {
        FOut << Shown(r.Lines[i], mail) << (i < r.Hosts.size() ? HostNote(r.Hosts[i]) : "") << '\n';
    }
    FOut << '\n';
    // Each block is flushed so it shows before later reports arrive.
    FOut.flush();
}

void TReportWriter::Line(const std::string& text) {
    if (!FJson) {
        FOut << text << '\n';
    }
}

int TReportWriter::Finish(const std::string& domain, int status) {
    if (FJson) {
        FDocument["domain"] = domain;
        FDocument["type"] = FType;
        FOut << FDocument.dump(2) << '\n';
    }
    FOut.flush();
    // Checked after the flush, so a failure of any earlier write also turns into status 2.
    if (!FOut) {
        FErr << Program << ": cannot write to standard output\n";
        return 2;
    }
    return status;
}
