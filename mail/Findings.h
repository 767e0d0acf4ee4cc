#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One finding of the mail checks: "Problem: SPF: …" or "Warning: DMARC: …" in the text, an
// object with level, code and text in JSON. Text may quote a record: present it before showing.
// A note says what the checks left out or how they went, a line of its own in the text.
enum class TMailLevel { Problem, Warning, Note };

struct TMailFinding {
    TMailLevel Level = TMailLevel::Problem;
    std::string Code; // "spf-syntax", "dmarc-p-none", …
    std::string Text;
};

// Every code a finding can carry, with what it means: the manual page lists them from here.
struct TMailCodeInfo {
    const char* Code;
    const char* Meaning;
};
const std::vector<TMailCodeInfo>& MailCodes();

// 2600 as "2,600": counts a server chose can be large.
std::string GroupedCount(size_t n);

// mx-none: the domain has no MX records; mx-nxdomain: it does not exist.
TMailFinding MxNoneFinding(bool nxDomain);

// What the checks of one answer's mail hosts left out: of shown hosts, checked were checked.
TMailFinding HostsCheckedNote(size_t checked, size_t shown);
// A server's answer held more records of a kind than are compared.
TMailFinding RecordsComparedNote(const std::string& server, const std::string& kind,
                                 const std::string& label, size_t given, size_t compared);
// The SPF walk went through a server that does not offer recursion.
TMailFinding SpfWalkNote(const std::string& server);
