#pragma once

#include <string>
#include <vector>

// One finding of the mail checks: "Problem: SPF: …" or "Warning: DMARC: …" in the text, an
// object with level, code and text in JSON. Text may quote a record: present it before showing.
enum class TMailLevel { Problem, Warning };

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

// mx-none: the domain has no MX records; mx-nxdomain: it does not exist.
TMailFinding MxNoneFinding(bool nxDomain);
