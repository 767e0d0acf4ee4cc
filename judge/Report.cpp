#include "Report.h"

TAnswer AnswerOf(const TServerReport& report) {
    if (report.NxDomain) {
        return NxDomainAnswer();
    }
    TAnswer answer;
    if (report.Mail) {
        for (const TMailHost& h : report.Hosts) {
            answer.push_back({std::optional<uint16_t>(h.Preference), h.Host});
        }
    } else {
        for (const std::string& t : report.Texts) {
            answer.push_back({std::nullopt, t});
        }
    }
    return answer;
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
