/*
 * Turns delegation and authoritative-server findings into the summary's sentences, converting
 * names from the local code page to UTF-8. DelegationLines gives at most one mismatch line, which
 * covers both directions. It also gives one glue line for each glue entry that differs from the
 * host's own records. The other functions build the reference note and the text on which servers
 * disagree.
 */
#include "AuthorityWords.h"

#include "CodePage.h"
#include "DnsProtocol.h"
#include "Words.h"

namespace {

// A set of NS names may be large: the first few are named.
std::string Names(const std::vector<std::string>& names) {
    // With 13 names, the first 10 are listed, followed by " and 3 more".
    constexpr size_t Named = 10;
    std::string out;
    for (size_t i = 0; i < names.size() && i < Named; ++i) {
        out += (i == 0 ? "" : ", ") + AnsiToUtf8(names[i]);
    }
    if (names.size() > Named) {
        out += " and " + std::to_string(names.size() - Named) + " more";
    }
    return out;
}

// Addresses are joined as they come, with no code page conversion.
std::string Addresses(const std::vector<std::string>& addresses) {
    std::string out;
    for (const std::string& a : addresses) {
        out += (out.empty() ? "" : ", ") + a;
    }
    return out;
}

} // namespace

std::vector<TDelegationLine> DelegationLines(const TFindings& f) {
    const TDelegationFindings& d = f.Delegation;
    const std::string& zone = f.Authority.Delegation.Parent;
    // The zone "." is called the root, and any other parent is named.
    const std::string parent = zone == "." ? "the root" : "the parent " + AnsiToUtf8(zone);
    std::vector<TDelegationLine> lines;
    if (d.Mismatch()) {
        std::string text;
        if (!d.ParentOnly.empty()) {
            text = parent + " lists " + Names(d.ParentOnly) + ", which the zone's NS set does not";
        }
        if (!d.ChildOnly.empty()) {
            // When both sides have extra names, the zone's part follows the parent's part after ";
            // ".
            text += (text.empty() ? "" : "; ") + std::string("the zone lists ") +
                    Names(d.ChildOnly) + ", which " +
                    (zone == "." ? "the root does not" : "the parent does not");
        }
        lines.push_back({"delegation-mismatch", text});
    }
    for (const TDelegationFacts::TGlue& g : d.GlueDiffers) {
        // Any glue type other than A is described as AAAA.
        const std::string type = g.Type == DnsProtocol::TypeA ? "A" : "AAAA";
        lines.push_back(
            {"delegation-glue",
             parent + " gives " + AnsiToUtf8(g.Name) + " the " + type + " glue " +
                 Addresses(g.Glue) + ", but " +
                 (g.Own.empty() ? "it has no " + type + " records of its own"
                                : "its own " + type + " records give " + Addresses(g.Own))});
    }
    return lines;
}

std::string ReferenceNote(const TAuthReference& reference) {
    return "reference: " + AnsiToUtf8(reference.Server) +
           (reference.HasSerial ? ", serial " + std::to_string(reference.Serial) : "");
}

bool NamesReference(const TFindings& f, const std::vector<TAuthDifference>& disagree) {
    // The reference is named only when there is one and the servers are either out of sync or at
    // least one of them disagrees.
    return !f.AuthReference.Server.empty() && (!f.InSync || !disagree.empty());
}

std::string AuthDisagreeText(const std::vector<TAuthDifference>& disagree) {
    std::string text;
    for (const TAuthDifference& d : disagree) {
        // Each difference reads as the server's name and endpoint, a colon, and its converted
        // description.
        text += (text.empty() ? "" : " / ") + AuthoritativeName(d.Server, d.Endpoint) + ": " +
                AnsiToUtf8(DescribeDifference(d.Difference));
    }
    return text;
}
