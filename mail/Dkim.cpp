/*
 * Checks the TXT records found at one DKIM selector and turns what is wrong into findings, each
 * text prefixed with the selector. The checks run in a fixed order, and every problem except
 * dkim-weak ends the check at once. The tag-list parser and the key reader passed in do the
 * reading; only the key's size and the t= flags are judged here.
 */
#include "Dkim.h"

#include "TagList.h"

namespace {

// RFC 8301 3.2 asks verifiers to take keys of up to 4096 bits; none takes one past this.
constexpr unsigned MaxRsaBits = 16384;

} // namespace

std::vector<TMailFinding> CheckDkimRecords(const std::string& selector,
                                           const std::vector<std::string>& txt,
                                           const TDkimKeyReader& readKey) {
    std::vector<TMailFinding> findings;
    const std::string who = "selector " + selector + ": ";
    // Appends a problem and returns a copy of the list so far, so each early exit is one return
    // statement; the dkim-weak call discards that copy and goes on.
    const auto problem = [&](const char* code, const std::string& text) {
        findings.push_back({TMailLevel::Problem, code, who + text});
        return findings;
    };
    if (txt.empty()) {
        return problem("dkim-missing", "no key record");
    }
    if (txt.size() > 1) {
        return problem("dkim-multiple", std::to_string(txt.size()) + " key records");
    }
    const TTagList list = ParseTagList(txt.front());
    if (!list.Valid) {
        return problem("dkim-syntax", list.Problem);
    }
    const auto v = list.Find("v");
    // A missing v is accepted; a present v must be the first tag and exactly DKIM1.
    if (v && (list.Tags.front().Name != "v" || *v != "DKIM1")) {
        return problem("dkim-syntax", "v=" + *v + " must come first and be DKIM1");
    }
    const std::string k = list.Find("k").value_or("rsa");
    if (k != "rsa" && k != "ed25519") {
        return problem("dkim-syntax", "k=" + k + " is neither rsa nor ed25519");
    }
    const auto p = list.Find("p");
    if (!p) {
        return problem("dkim-syntax", "the p tag is missing");
    }
    if (p->empty()) {
        return problem("dkim-revoked", "the key is revoked (p is empty)");
    }
    // The reader decides what Valid and Bits mean for each type; Bits is judged for RSA only.
    const TDkimKey key = readKey(*p, k == "ed25519");
    if (!key.Valid) {
        return problem("dkim-syntax", key.Problem);
    }
    if (k == "rsa" && key.Bits > MaxRsaBits) {
        return problem("dkim-syntax",
                       "key of " + GroupedCount(key.Bits) + " bits: receivers refuse it");
    }
    // A key under 1024 bits is a problem, yet the check goes on, so t=y can still be reported;
    // 1024 to 2047 bits is only a warning.
    if (k == "rsa" && key.Bits < 1024) {
        problem("dkim-weak", "an RSA key of " + std::to_string(key.Bits) +
                                 " bits, under 1024: receivers refuse it (RFC 8301)");
    } else if (k == "rsa" && key.Bits < 2048) {
        findings.push_back(
            {TMailLevel::Warning, "dkim-short",
             who + "an RSA key of " + std::to_string(key.Bits) + " bits; 2048 are advised"});
    }
    // t= is a colon-separated list of flags; y: the domain is testing DKIM.
    const std::string flags = ":" + list.Find("t").value_or("") + ":";
    // Spaces are dropped and the list is wrapped in colons so a flag is found whole: t=s : y
    // becomes ":s:y:", which holds ":y:", while t=ys gives ":ys:" and does not match.
    std::string compact;
    for (const char c : flags) {
        if (c != ' ') {
            compact += c;
        }
    }
    if (compact.find(":y:") != std::string::npos) {
        findings.push_back({TMailLevel::Warning, "dkim-testing",
                            who + "t=y: receivers may treat signed mail as unsigned"});
    }
    return findings;
}
