#include "Report.h"

TAnswer AnswerOf(const TServerReport& report) {
    if (report.NxDomain) {
        return NxDomainAnswer();
    }
    TAnswer answer;
    if (report.Mail) {
        for (const TMailHost& h : report.Hosts) {
            answer.push_back({h.Preference, h.Host});
        }
    } else {
        for (const std::string& t : report.Texts) {
            answer.push_back({-1, t});
        }
    }
    return answer;
}

std::string WhyOf(const TServerReport& report, int timeoutMs) {
    if (report.Authoritative && report.Status == TServerStatus::Unresolved) {
        return "the authoritative server has no address";
    }
    if (report.Status == TServerStatus::Refused && report.Transport == "tcp") {
        return "connection refused over TCP";
    }
    if (!report.Reason.empty() && report.Status != TServerStatus::Bogus) {
        return report.Reason;
    }
    if (report.Status == TServerStatus::Lame) {
        return "it does not answer for " + report.Zone + " with authority";
    }
    return StatusReason(report.Status, report.Rcode, timeoutMs, report.Error);
}

std::string AddressHost(const std::string& address) {
    if (address.empty()) {
        return "no address";
    }
    if (address.front() == '[') {
        return address.substr(1, address.find(']') - 1);
    }
    return address.substr(0, address.rfind(':'));
}
