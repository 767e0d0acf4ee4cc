/*
 * Turns a server's report into an answer to compare: NXDOMAIN alone, MX hosts with preference and
 * wire form, or each other record's text without a preference.
 */
#include "Report.h"

TAnswer AnswerOf(const TServerReport& report) {
    if (report.NxDomain) {
        return NxDomainAnswer();
    }
    TAnswer answer;
    if (report.Mail) {
        for (const TMailHost& h : report.Hosts) {
            answer.push_back({std::optional<uint16_t>(h.Preference), h.Host});
            answer.back().Wire = h.Wire;
        }
    } else {
        for (const std::string& t : report.Texts) {
            answer.push_back({std::nullopt, t});
        }
    }
    return answer;
}
