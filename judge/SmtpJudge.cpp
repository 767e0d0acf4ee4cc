/*
 * Judges the live mail hosts from what the run learnt of them. JudgeSmtp pairs each address with
 * its outcome, runs the status and certificate checks per address, runs the DANE checks when the
 * reference gave TLSA records for the host, and then merges findings that say the same about
 * several addresses. Once every host is judged, a run in which every address of every host timed
 * out is said as one verdict-level finding. Otherwise, each silent non-reference host gets a
 * stale-host finding for each server that still names it. Findings are plain data at the Problem
 * or Warning level.
 */
#include "SmtpJudge.h"

#include <algorithm>

namespace {

// With ExpiringDays at 14, the expiry window is 14 * 86400 = 1,209,600 seconds.
constexpr int64_t SecondsPerDay = 86400;

// An empty address leaves Addresses empty, which makes the finding about the host as a whole and
// keeps it out of Merge, since SameSaying needs addresses on both sides.
TSmtpFinding FindingOf(TMailLevel level, const char* code, const std::string& host,
                       const std::string& address) {
    TSmtpFinding f;
    f.Level = level;
    f.Code = code;
    f.Host = host;
    if (!address.empty()) {
        f.Addresses.push_back(address);
    }
    return f;
}

// What TLS at one address that took no STARTTLS said, as the finding's reason.
void NoStartTls(const TSmtpResult& talk, TSmtpFinding& f) {
    // A Tls status carries the TLS channel's own words; any other status, such as NoStarttls,
    // carries the server's reply text.
    f.Reason = talk.Status == TSmtpStatus::Tls ? talk.Reason : talk.Reply;
    f.ReplyCode = talk.Code;
    f.TimedOut = talk.TimedOut;
}

// The checks of one address whose handshake completed.
void CertificateChecks(const TSmtpHostInput& in, const TSmtpAddressVerdict& a,
                       const std::string& mode, int64_t now, std::vector<TSmtpFinding>& out) {
    // Called only for an address whose conversation reached TSmtpStatus::Ok. The old-version
    // warning is given whether or not a certificate came.
    const TSmtpOutcome& o = a.Outcome;
    // Only an MTA-STS policy in enforce mode raises name and trust failures to Problem; testing,
    // none or an empty mode leaves them as warnings.
    const bool enforce = mode == "enforce";
    if (o.Version == "TLS1.0" || o.Version == "TLS1.1") {
        TSmtpFinding f = FindingOf(TMailLevel::Warning, "smtp-tls-old", in.Host, a.Address);
        f.Reason = o.Version;
        out.push_back(std::move(f));
    }
    if (!o.HasCertificate) {
        return;
    }
    const TSmtpCertificate& c = o.Certificate;
    if (!c.NameMatches) {
        TSmtpFinding f = FindingOf(enforce ? TMailLevel::Problem : TMailLevel::Warning,
                                   "smtp-cert-name", in.Host, a.Address);
        // A certificate that lists no names is shown by its subject alone.
        f.Names = c.Names.empty() ? std::vector<std::string>{c.Subject} : c.Names;
        f.Enforce = enforce;
        f.Testing = mode == "testing";
        out.push_back(std::move(f));
    }
    if (!c.Trusted) {
        TSmtpFinding f = FindingOf(enforce ? TMailLevel::Problem : TMailLevel::Warning,
                                   "smtp-cert-untrusted", in.Host, a.Address);
        f.Expired = c.Expired;
        f.NotYetValid = c.NotYetValid;
        f.UnknownCa = c.UnknownCa;
        // The date shown is NotAfter for an expired leaf, NotBefore for one not yet valid, and
        // otherwise 0.
        f.Date = c.Expired ? c.NotAfter : c.NotYetValid ? c.NotBefore : 0;
        f.Reason = c.TrustReason;
        f.Enforce = enforce;
        out.push_back(std::move(f));
    }
    // An expired leaf is skipped here, because the untrusted finding already says so. Example:
    // NotAfter 10 days ahead gives 864,000 < 1,209,600, so a warning dated NotAfter.
    if (!c.Expired && c.NotAfter - now < ExpiringDays * SecondsPerDay) {
        TSmtpFinding f = FindingOf(TMailLevel::Warning, "smtp-cert-expiring", in.Host, a.Address);
        f.Date = c.NotAfter;
        out.push_back(std::move(f));
    }
}

// Keeps, in their order, the places that index into in.Tlsa and whose record UsableForSmtp
// accepts; places past the end are dropped.
std::vector<size_t> Usable(const TSmtpHostInput& in, const std::vector<size_t>& records) {
    std::vector<size_t> usable;
    std::copy_if(records.begin(), records.end(), std::back_inserter(usable),
                 [&](size_t i) { return i < in.Tlsa.size() && UsableForSmtp(in.Tlsa[i]); });
    return usable;
}

// Dane[i] == 1 means record i matched this address's chain; a place past the end of Dane counts as
// no match.
bool AnyMatch(const TSmtpOutcome& o, const std::vector<size_t>& records) {
    return std::any_of(records.begin(), records.end(),
                       [&](size_t i) { return i < o.Dane.size() && o.Dane[i] == 1; });
}

// Copies the records at the given places, in that order. Each place is used as an index into
// in.Tlsa as it stands.
std::vector<TSmtpTlsa> RecordsAt(const TSmtpHostInput& in, const std::vector<size_t>& places) {
    std::vector<TSmtpTlsa> out;
    for (const size_t i : places) {
        out.push_back(in.Tlsa[i]);
    }
    return out;
}

// DANE: the reference's records against each chain, then each server's own records.
void DaneChecks(const TSmtpHostInput& in, TSmtpHostVerdict& h, TSmtpVerdict& v) {
    // Only the reference's records that are usable for SMTP count. With none, one host-wide
    // warning lists every reference record, and neither the mismatch check nor the stale check
    // runs.
    const std::vector<size_t> usable = Usable(in, in.ReferenceTlsa);
    if (usable.empty()) {
        // Senders fall back to TLS without authentication (RFC 7672 2.2): no mismatch.
        TSmtpFinding f = FindingOf(TMailLevel::Warning, "dane-unusable", in.Host, "");
        f.Dane = true;
        f.Records = RecordsAt(in, in.ReferenceTlsa);
        h.Findings.push_back(std::move(f));
        return;
    }
    bool matched = false;
    // An address without TLS has no chain to match, so it gets neither Matched nor a mismatch
    // finding.
    for (TSmtpAddressVerdict& a : h.Addresses) {
        if (!a.Outcome.Tls) {
            continue;
        }
        // The first usable reference record, in reference order, that matched this chain becomes
        // the address's Matched.
        for (const size_t i : usable) {
            if (i < a.Outcome.Dane.size() && a.Outcome.Dane[i] == 1) {
                a.Matched = in.Tlsa[i];
                break;
            }
        }
        // Set once any TLS address matched; it gates dane-stale, so servers are not blamed when
        // the reference's own records match nothing.
        matched = matched || a.Matched.has_value();
        if (!a.Matched) {
            // Records no server validated are not applied by DANE senders (RFC 7672 2.2).
            TSmtpFinding f = FindingOf(in.Validated ? TMailLevel::Problem : TMailLevel::Warning,
                                       "dane-mismatch", in.Host, a.Address);
            f.Dane = true;
            f.Unvalidated = !in.Validated;
            f.Records = RecordsAt(in, usable);
            f.Spki = a.Outcome.Certificate.SpkiSha256;
            h.Findings.push_back(std::move(f));
        }
    }
    // A listed server's own records are stale when the reference matched somewhere, the server has
    // usable records, and no TLS address's chain matches any of them. Example: the reference
    // matches at one address, and server 2's only record matches no chain, so a dane-stale Problem
    // is given and 2 is appended to StaleDane.
    for (const auto& s : in.Servers) {
        const std::vector<size_t> own = Usable(in, s.Records);
        const bool live = std::any_of(h.Addresses.begin(), h.Addresses.end(), [&](const auto& a) {
            return a.Outcome.Tls && AnyMatch(a.Outcome, own);
        });
        if (matched && !own.empty() && !live) {
            TSmtpFinding f = FindingOf(TMailLevel::Problem, "dane-stale", in.Host, "");
            f.Dane = true;
            f.Server = s.Server;
            f.Ttl = s.Ttl;
            f.Records = RecordsAt(in, own);
            h.Findings.push_back(std::move(f));
            v.StaleDane.push_back(s.Server);
        }
    }
}

// The statuses of every address and what each is to senders.
void AddressChecks(const TSmtpHostInput& in, const TSmtpInput& input, TSmtpHostVerdict& h) {
    const bool enforce = input.PolicyMode == "enforce";
    std::vector<std::string> unreachable;
    // The first unreachable address's result supplies the combined finding's reason and stage. It
    // points into h.Addresses, which this loop does not resize.
    const TSmtpResult* firstSilent = nullptr;
    for (const TSmtpAddressVerdict& a : h.Addresses) {
        const TSmtpResult& talk = a.Outcome.Talk;
        // An early talker is warned about whatever its status turns out to be.
        if (talk.EarlyTalker) {
            h.Findings.push_back(
                FindingOf(TMailLevel::Warning, "smtp-early-talker", in.Host, a.Address));
        }
        switch (talk.Status) {
        case TSmtpStatus::Unreachable:
            unreachable.push_back(a.Address);
            firstSilent = firstSilent != nullptr ? firstSilent : &talk;
            break;
        case TSmtpStatus::Refused: {
            TSmtpFinding f = FindingOf(TMailLevel::Problem, "smtp-refused", in.Host, a.Address);
            f.ReplyCode = talk.Code;
            f.Reason = talk.Reply;
            f.OverLimits = talk.OverLimits;
            h.Findings.push_back(std::move(f));
            break;
        }
        case TSmtpStatus::NoStarttls:
        case TSmtpStatus::Tls: {
            // A missing STARTTLS is a Problem under MTA-STS enforce, or when the host has
            // reference TLSA records that a server validated; otherwise it is a warning.
            const bool required = enforce || (h.Dane && in.Validated);
            TSmtpFinding f = FindingOf(required ? TMailLevel::Problem : TMailLevel::Warning,
                                       "smtp-no-starttls", in.Host, a.Address);
            NoStartTls(talk, f);
            f.Enforce = enforce;
            h.Findings.push_back(std::move(f));
            break;
        }
        case TSmtpStatus::Ok:
            // Only a completed handshake reaches the certificate checks.
            CertificateChecks(in, a, input.PolicyMode, input.Now, h.Findings);
            break;
        }
    }
    if (!unreachable.empty()) {
        // If every address is unreachable, the finding is a Problem about the host as a whole,
        // with Addresses empty. If only some are, it is a warning naming them; for example, 2 of 3
        // silent gives a warning listing those 2.
        const bool all = unreachable.size() == h.Addresses.size();
        TSmtpFinding f = FindingOf(all ? TMailLevel::Problem : TMailLevel::Warning,
                                   "smtp-unreachable", in.Host, "");
        f.Addresses = all ? std::vector<std::string>{} : unreachable;
        f.Reason = firstSilent->Reason;
        // True when the first silent address got past both the connect and greeting stages.
        f.AfterGreeting =
            firstSilent->Stage != TSmtpStage::Connect && firstSilent->Stage != TSmtpStage::Greeting;
        // True only when every unreachable address of the host timed out; reachable addresses do
        // not count against it.
        f.TimedOut = std::all_of(h.Addresses.begin(), h.Addresses.end(), [](const auto& a) {
            return a.Outcome.Talk.Status != TSmtpStatus::Unreachable || a.Outcome.Talk.TimedOut;
        });
        h.Findings.push_back(std::move(f));
    }
}

// Compares every field the sentence shows except the addresses, and requires both findings to name
// addresses, so host-wide findings never merge. Fields it leaves out, such as Records, Expired or
// Enforce, come from the first finding of a merged group.
bool SameSaying(const TSmtpFinding& x, const TSmtpFinding& y) {
    return x.Code == y.Code && x.Level == y.Level && x.Reason == y.Reason && x.Date == y.Date &&
           x.Spki == y.Spki && x.ReplyCode == y.ReplyCode && x.Names == y.Names &&
           !x.Addresses.empty() && !y.Addresses.empty() && x.Server == y.Server;
}

// Addresses that say the same are said together: a host's addresses often share one
// certificate.
void Merge(std::vector<TSmtpFinding>& findings) {
    // Keeps first-seen order: each later finding that says the same appends its addresses onto the
    // first one.
    std::vector<TSmtpFinding> merged;
    for (TSmtpFinding& f : findings) {
        const auto it = std::find_if(merged.begin(), merged.end(),
                                     [&](const TSmtpFinding& m) { return SameSaying(m, f); });
        if (it != merged.end()) {
            it->Addresses.insert(it->Addresses.end(), f.Addresses.begin(), f.Addresses.end());
        } else {
            merged.push_back(std::move(f));
        }
    }
    findings = std::move(merged);
}

// A host with no addresses is not silent; one is silent only when it has addresses and every one
// is unreachable.
bool Silent(const TSmtpHostVerdict& h) {
    return !h.Addresses.empty() &&
           std::all_of(h.Addresses.begin(), h.Addresses.end(), [](const auto& a) {
               return a.Outcome.Talk.Status == TSmtpStatus::Unreachable;
           });
}

} // namespace

TSmtpVerdict JudgeSmtp(TSmtpInput&& input) {
    TSmtpVerdict v;
    v.Asked = true;
    for (const TSmtpHostInput& in : input.Hosts) {
        TSmtpHostVerdict h;
        h.Host = in.Host;
        h.Reference = in.Reference;
        // True whenever the reference gave TLSA records for the host, even if none of them is
        // usable.
        h.Dane = !in.ReferenceTlsa.empty();
        // Pairs only up to the shorter of Addresses and Outcomes; anything beyond that on either
        // side is dropped.
        for (size_t i = 0; i < in.Addresses.size() && i < in.Outcomes.size(); ++i) {
            h.Addresses.push_back({in.Addresses[i], in.Outcomes[i], std::nullopt});
        }
        // The address checks come first and Merge comes after the DANE checks, so mismatches at
        // several addresses with the same SPKI merge too.
        AddressChecks(in, input, h);
        if (h.Dane) {
            DaneChecks(in, h, v);
        }
        Merge(h.Findings);
        v.Hosts.push_back(std::move(h));
    }
    // Without at least one address, the run is never taken as all silent.
    const bool anyAddress = std::any_of(v.Hosts.begin(), v.Hosts.end(),
                                        [](const auto& h) { return !h.Addresses.empty(); });
    const bool allSilent =
        anyAddress && std::all_of(v.Hosts.begin(), v.Hosts.end(),
                                  [](const auto& h) { return h.Addresses.empty() || Silent(h); });
    const bool allTimedOut =
        allSilent && std::all_of(v.Hosts.begin(), v.Hosts.end(), [](const auto& h) {
            return std::all_of(h.Addresses.begin(), h.Addresses.end(),
                               [](const auto& a) { return a.Outcome.Talk.TimedOut; });
        });
    // This holds when every host is silent or has no addresses, and every address timed out.
    if (allTimedOut) {
        // Every host silent is most likely this network's port 25: said once, not per host.
        for (TSmtpHostVerdict& h : v.Hosts) {
            // Only the per-host unreachable findings are removed; the host's other findings stay.
            // Returning here skips the stale-host check.
            std::erase_if(h.Findings, [](const auto& f) { return f.Code == "smtp-unreachable"; });
        }
        TSmtpFinding f = FindingOf(TMailLevel::Problem, "smtp-unreachable", "", "");
        f.TimedOut = true;
        v.Findings.push_back(std::move(f));
        return v;
    }
    // A host only some servers still name, silent while a reference host answers: mail sent
    // through those servers' answers is deferred.
    const bool referenceAnswers = std::any_of(v.Hosts.begin(), v.Hosts.end(), [](const auto& h) {
        return h.Reference && !h.Addresses.empty() && !Silent(h);
    });
    // Index k matches input.Hosts, because v.Hosts got one entry per input host, in order.
    for (size_t k = 0; k < v.Hosts.size() && referenceAnswers; ++k) {
        TSmtpHostVerdict& h = v.Hosts[k];
        if (h.Reference || !Silent(h)) {
            continue;
        }
        // One Problem is given per server whose MX answer names the host, with that answer's TTL.
        for (const auto& [server, ttl] : input.Hosts[k].NamedBy) {
            TSmtpFinding f = FindingOf(TMailLevel::Problem, "smtp-stale-host", h.Host, "");
            f.Server = server;
            f.Ttl = ttl;
            h.Findings.push_back(std::move(f));
        }
    }
    return v;
}

// Counts both the verdict-level findings and every host's findings.
bool SmtpProblem(const TSmtpVerdict& v) {
    const auto problem = [](const TSmtpFinding& f) { return f.Level == TMailLevel::Problem; };
    return std::any_of(v.Findings.begin(), v.Findings.end(), problem) ||
           std::any_of(v.Hosts.begin(), v.Hosts.end(), [&](const TSmtpHostVerdict& h) {
               return std::any_of(h.Findings.begin(), h.Findings.end(), problem);
           });
}
