/*
 * Turns DNSSEC verdicts into the English text the output shows. DnssecReasonText passes on the
 * status to InsecureReason or BogusReason, and BogusReason falls back to SignatureReason for
 * signature failures, with Covered naming what a signature spans. DnssecResultText puts the status
 * name before the reason. ValidationNotes puts that result into a server's notes, and
 * ValidationLines builds the summary: one line grouping servers by identical result text, a
 * Problem line per false AD, then RolloverLines' rollover problems or trust report. Times come
 * from the wall clock when the text is made.
 */
#include "DnssecWords.h"

#include "ByteStrings.h"
#include "CodePage.h"
#include "RecordTypes.h"
#include "Times.h"
#include "Writers.h"

#include <algorithm>
#include <map>

namespace {

std::string Zone(const std::string& shown) {
    return AnsiToUtf8(shown);
}

std::string Date(long long when) {
    // Dates are in UTC and to the day; the time of day is dropped.
    return UtcText(static_cast<std::time_t>(when), "%Y-%m-%d");
}

// What the signature covers: "MX", "the DNSKEY set of shop.test", "the DS of shop.test at test".
std::string Covered(const TDnssecVerdict& v) {
    if (v.Why == TDnssecWhy::KeysSignature) {
        return "the DNSKEY set of " + Zone(v.Zone);
    }
    if (v.Why == TDnssecWhy::DsSignature) {
        return "the DS of " + Zone(v.Zone) + " at " + Zone(v.Parent);
    }
    return RecordTypeName(v.Type);
}

std::string SignatureReason(const TDnssecVerdict& v) {
    const TSignatureFact& s = v.Signature;
    const std::string key = " (key " + std::to_string(s.KeyTag) + ")";
    const std::string over = Covered(v);
    // Each failing signature state has its own wording, and any other state leaves the switch to
    // be read as no covering signature.
    switch (s.State) {
    case TSignatureState::Expired:
        return "the signature over " + over + " expired on " + Date(s.Expiration) + key;
    case TSignatureState::NotYetValid:
        return "the signature over " + over + " is not valid before " + Date(s.Inception) + key;
    case TSignatureState::Bad:
        return "the signature over " + over + " does not verify" + key;
    case TSignatureState::Unsupported:
        return "the signatures over " + over + " use only algorithms that cannot be checked";
    case TSignatureState::NoWildcardProof:
        return "the wildcard answer comes without the proof that " + over + " has no closer match";
    case TSignatureState::Malformed:
        return "the signature over " + over + " cannot be read";
    case TSignatureState::NoRecords:
        return "the answer holds no " + over + " records to check";
    default:
        break;
    }
    // With no specific signature state, an answer is reported against the DNSKEY set, and every
    // other case against the parent's DNSKEY set.
    if (v.Why == TDnssecWhy::AnswerSignature) {
        return "no signature by a key of the DNSKEY set covers the answer";
    }
    return "no signature by a key of the parent's DNSKEY set covers " + over;
}

std::string ProofName(TDenialProof p) {
    return p == TDenialProof::Nsec3 ? "NSEC3" : "NSEC";
}

std::string InsecureReason(const TDnssecVerdict& v) {
    switch (v.Why) {
    case TDnssecWhy::NoDs:
        // An empty parent is shown as the root, ".".
        return Zone(v.Parent.empty() ? std::string(".") : v.Parent) + " has no DS for " +
               Zone(v.Zone) + ", proven by " + ProofName(v.Proof);
    case TDnssecWhy::UnsupportedDs:
        return "the DS set of " + Zone(v.Zone) +
               " names only algorithms or digests that cannot be checked";
    case TDnssecWhy::Nsec3Iterations:
        // The parent's name is used when the zone name is empty.
        return "the NSEC3 records of " + Zone(v.Zone.empty() ? v.Parent : v.Zone) +
               " use more than 150 iterations";
    default:
        // Any other reason reads as no trust anchor covering the zone, or the answer when no zone
        // is known.
        return "no trust anchor covers " +
               (v.Zone.empty() ? std::string("the answer") : Zone(v.Zone));
    }
}

std::string BogusReason(const TDnssecVerdict& v) {
    switch (v.Why) {
    case TDnssecWhy::NoMatchingKey:
        // An empty parent means the keys were matched against the trust anchor directly, so no DS
        // is named.
        if (v.Parent.empty()) {
            return "no DNSKEY of " + Zone(v.Zone) + " matches the trust anchor";
        }
        // The DS is shown as tag, algorithm and digest type, as in "matches the DS 696 8 2 at
        // test".
        return "no DNSKEY of " + Zone(v.Zone) + " matches the DS " + std::to_string(v.Key.KeyTag) +
               " " + std::to_string(v.Key.Algorithm) + " " + std::to_string(v.Key.DigestType) +
               " at " + Zone(v.Parent);
    case TDnssecWhy::KeysNotSigned:
        return "the DNSKEY set of " + Zone(v.Zone) + " is not signed by a key that " +
               (v.Parent.empty() ? "the trust anchor names" : "a DS names");
    case TDnssecWhy::NoDenialProof:
        // Proof None names both proof kinds; any other value names the one found.
        return std::string(v.NxDomain ? "NXDOMAIN" : "NODATA") + " without an " +
               (v.Proof == TDenialProof::None ? std::string("NSEC or NSEC3") : ProofName(v.Proof)) +
               " proof";
    case TDnssecWhy::NoDsProof:
        return Zone(v.Parent) + " gives no DS for " + Zone(v.Zone) +
               " without an NSEC or NSEC3 proof";
    case TDnssecWhy::UnsignedInSigned:
        return "the answer carries no signature, but " + Zone(v.Zone) + " is signed";
    case TDnssecWhy::TooMany:
        return "too many keys or signatures to try";
    case TDnssecWhy::TooDeep:
        return "the chain of trust runs past 16 zones, or a signer is no parent of what it signs";
    default:
        return SignatureReason(v);
    }
}

// "up to 20h 14m more (until 10:32 UTC)".
std::string Remaining(uint32_t ttl) {
    // The end time is now plus the TTL, so the text changes from run to run.
    const std::time_t now = std::time(nullptr);
    return "up to " + Duration(ttl) + " more (until " + ClockText(now + ttl, now) + ")";
}

std::string KeyText(const TChainKey& k) {
    return std::to_string(k.KeyTag) + " " + std::to_string(k.Algorithm) + " " +
           std::to_string(k.DigestType);
}

// name turns a server index into its display name, and the lines are appended to lines.
void RolloverLines(const TRollover& r, const std::function<std::string(uint32_t)>& name,
                   std::vector<std::string>& lines) {
    for (const TRolloverFinding& f : r.Findings) {
        const std::string zone = Zone(f.Zone);
        // A DS mismatch is a zone-wide finding with no server, so name is not called for it.
        if (f.Kind == TRolloverFinding::TKind::DsMismatch) {
            lines.push_back("Problem: DNSSEC: the DS at " + Zone(f.Parent) + " names key " +
                            std::to_string(f.Key.KeyTag) + ", which " + zone +
                            " no longer publishes: every validating resolver will fail " + zone +
                            " once its cache lets the old keys go");
        } else if (f.Kind == TRolloverFinding::TKind::DsStale) {
            lines.push_back("Problem: DNSSEC: " + name(f.Index) + " holds DS " + KeyText(f.Key) +
                            " for " + zone +
                            ", which matches no key the zone signs with now: it cannot "
                            "validate " +
                            zone + " for " + Remaining(f.TtlS));
        } else {
            lines.push_back("Problem: DNSSEC: " + name(f.Index) + " holds the DNSKEY set of " +
                            zone + " without key " + std::to_string(f.Key.KeyTag) +
                            ", which signs its answers now: it cannot validate " + zone + " for " +
                            Remaining(f.TtlS));
        }
    }
    // The trust report is written only when there are no findings and at least one server took
    // part. With zero servers, a key trusted by nobody would pass the every-server test below.
    if (!r.Findings.empty() || r.Servers == 0) {
        return;
    }
    std::string trusted;
    for (const TRollover::TKeyTrust& k : r.Keys) {
        // A key counts only when its TrustedBy size equals the server count: with 3 servers, a key
        // trusted by 2 is left out.
        if (k.TrustedBy.size() == r.Servers) {
            trusted += (trusted.empty() ? "" : ", ") + std::to_string(k.KeyTag);
        }
    }
    std::string line =
        "DNSSEC keys: " +
        (trusted.empty() ? std::string("no key of ") + Zone(r.Zone) + " is trusted by every server"
                         : "every server trusts key " + trusted);
    const std::time_t now = std::time(nullptr);
    // Each cached DS adds when its cache may run out and that its key can be removed after that.
    for (const TRollover::TCached& c : r.Cached) {
        const std::string tag = std::to_string(c.KeyTag);
        line += "; the DS for key " + tag + " can stay cached until " +
                ClockText(now + c.TtlS, now) + " (" + Duration(c.TtlS) + "), remove key " + tag +
                " after that";
    }
    lines.push_back(line);
}

} // namespace

const char* DnssecStatusName(TDnssecStatus status) {
    switch (status) {
    case TDnssecStatus::Secure:
        return "secure";
    case TDnssecStatus::Insecure:
        return "insecure";
    case TDnssecStatus::Bogus:
        return "bogus";
    case TDnssecStatus::Indeterminate:
        return "indeterminate";
    case TDnssecStatus::None:
        break;
    }
    // None gives an empty name, which the header reads as not validated.
    return "";
}

std::string DnssecReasonText(const TDnssecVerdict& v) {
    switch (v.Status) {
    case TDnssecStatus::Insecure:
        return InsecureReason(v);
    case TDnssecStatus::Bogus:
        return BogusReason(v);
    case TDnssecStatus::Indeterminate:
        // Type 43 picks the DS wording, and any other type the DNSKEY set.
        return "no answer for the " + std::string(v.Type == 43 ? "DS" : "DNSKEY set") + " of " +
               Zone(v.Zone);
    default:
        return {};
    }
}

std::string DnssecResultText(const TDnssecVerdict& v) {
    const std::string reason = DnssecReasonText(v);
    // Secure has no reason, so it shows as the bare name; the others read "status: reason".
    return DnssecStatusName(v.Status) + (reason.empty() ? std::string() : ": " + reason);
}

void ValidationNotes(const TServerReport& r, std::vector<std::string>& notes) {
    // The notes of servers that were not validated stay as they are.
    if (r.Dnssec.Verdict.Status == TDnssecStatus::None) {
        return;
    }
    // Notes already starting with "DNSSEC: " are removed first, so the validated result replaces
    // the server's own DNSSEC notes instead of sitting beside them.
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [](const std::string& n) { return n.rfind("DNSSEC: ", 0) == 0; }),
                notes.end());
    notes.push_back("DNSSEC: " + DnssecResultText(r.Dnssec.Verdict));
    // A Bogus server status adds that its own validation fails, and otherwise a set AD flag is
    // reported; at most one of the two is added.
    if (r.Status == TServerStatus::Bogus) {
        notes.push_back("the server's own validation fails");
    } else if (r.Dnssec.Chain.Ad) {
        notes.push_back("AD set");
    }
}

std::vector<std::string> ValidationLines(const TFindings& f,
                                         const std::function<std::string(uint32_t)>& name) {
    const TDnssecValidation& v = f.Validation;
    std::vector<std::string> lines;
    // When validation was not asked for, no lines are made.
    if (!v.Asked) {
        return lines;
    }
    // The denominator counts only servers with a result in one of the four classes.
    const size_t answered =
        v.Secure.size() + v.Insecure.size() + v.Bogus.size() + v.Indeterminate.size();
    std::string line =
        "DNSSEC: secure from " +
        (v.AnchorFile.empty() ? std::string("the root's trust anchor")
                              : "the trust anchor in " + PresentUtf8Text(v.AnchorFile)) +
        " at " + std::to_string(v.Secure.size()) + " of " + std::to_string(answered) + " servers";
    // Servers with the same result and reason are named together, a few of them.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> groups;
    // Groups keep the order in which their text first appears, and servers within a group keep
    // Verdicts order.
    for (const auto& [index, verdict] : v.Verdicts) {
        const std::string text = DnssecResultText(verdict);
        auto at = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == text; });
        if (at == groups.end()) {
            groups.emplace_back(text, std::vector<uint32_t>{});
            at = groups.end() - 1;
        }
        at->second.push_back(index);
    }
    for (const auto& [text, members] : groups) {
        // The reason after the colon is split off so the names go between status and reason, as in
        // "bogus at a, b: …". Secure has no colon, so npos keeps the whole text before " at ".
        const size_t colon = text.find(':');
        std::string who;
        // At most five names are shown, then " and N more".
        for (size_t i = 0; i < members.size() && i < 5; ++i) {
            who += (i == 0 ? "" : ", ") + name(members[i]);
        }
        if (members.size() > 5) {
            who += " and " + std::to_string(members.size() - 5) + " more";
        }
        line += "; " + text.substr(0, colon) + " at " + who +
                (colon == std::string::npos ? std::string() : text.substr(colon));
    }
    lines.push_back(line);
    // One Problem line per false-AD server, with the reason taken from its matching verdict.
    for (const uint32_t index : v.FalseAd) {
        for (const auto& [i, verdict] : v.Verdicts) {
            if (i == index) {
                lines.push_back("Problem: DNSSEC: " + name(index) +
                                " marks as validated an answer whose signatures fail: " +
                                DnssecReasonText(verdict));
            }
        }
    }
    // Rollover lines come last, after the result line and the false-AD lines.
    RolloverLines(v.Rollover, name, lines);
    return lines;
}

bool DnssecValidationProblem(const TFindings& f) {
    // Any bogus server, false AD or rollover finding counts as a problem; indeterminate results
    // are left to DnssecValidationUnanswered.
    return !f.Validation.Bogus.empty() || !f.Validation.FalseAd.empty() ||
           !f.Validation.Rollover.Findings.empty();
}

bool DnssecValidationUnanswered(const TFindings& f) {
    return !f.Validation.Indeterminate.empty();
}
