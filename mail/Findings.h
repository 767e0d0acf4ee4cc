#pragma once

#include <string>

// One finding of the mail checks: "Problem: SPF: …" or "Warning: DMARC: …" in the text, an
// object with level, code and text in JSON. Text may quote a record: present it before showing.
enum class TMailLevel { Problem, Warning };

struct TMailFinding {
    TMailLevel Level = TMailLevel::Problem;
    std::string Code; // "spf-syntax", "dmarc-p-none", …
    std::string Text;
};
