/*
 * Renders the probe's output as plain text: one block per server report while the probe runs, then
 * summary lines once the findings are known. RenderBlock builds a header line with notes in
 * brackets, then the mail hosts or record texts, then the mail-answer lines. It also keeps two
 * pieces of state that later calls read. Authoritative reports are stored so that each listed
 * block can get a TTL mark against the authoritative reports rendered before it. The largest
 * unchecked host count is stored so that Summary can add its hosts-checked note. Summary writes
 * its line groups in a fixed order, and each group reads only the findings and the server list.
 */
#include "AuthorityWords.h"
#include "ByteStrings.h"
#include "CodePage.h"
#include "DnsProtocol.h"
#include "DnssecWords.h"
#include "Findings.h"
#include "MailProbe.h"
#include "Options.h"
#include "RecordTypes.h"
#include "SmtpWords.h"
#include "Times.h"
#include "Writers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>

namespace {

// Every text taken from a server's answer or from a server name passes through here before it is
// written.
std::string Utf8(const std::string& shown) {
    return AnsiToUtf8(shown);
}

// With --hosts, what the host lookups found, after the host.
std::string HostNote(const THostAddresses& h) {
    // Without a host lookup the host line gets no note, so output without --hosts stays a bare
    // host name.
    if (!h.Asked) {
        return {};
    }
    // An alias target wins over any addresses, so such a host is never shown with both.
    if (!h.AliasTarget.empty()) {
        return "  alias of " + Utf8(h.AliasTarget);
    }
    // Keeps apart a lookup that was answered with no address and one whose result is not known.
    if (h.Addresses.empty()) {
        return h.Answered ? "  no address" : "  addresses unknown";
    }
    // The note starts as one space, and the first address adds a second one; later addresses add
    // ", ". For example, addresses a and b give "  a, b". The size check is 1 only before the
    // first address is added.
    std::string note = " ";
    for (const std::string& a : h.Addresses) {
        note += (note.size() == 1 ? " " : ", ") + a;
    }
    return note;
}

class TTextWriter : public TWriter {
public:
    using TWriter::TWriter;

    std::string RenderBlock(const TServerReport& r) override {
        // The header line gets an "AUTH: " prefix and the authoritative name for an authoritative
        // report; otherwise it gets "DNS: ", the server and its label note.
        std::string out = r.Authoritative ? "AUTH: " + AuthoritativeName(r.Server, r.Endpoint)
                                          : "DNS: " + r.Server + LabelNote(r);
        // After two spaces, what is known of the answer's standing: never a host's text.
        std::vector<std::string> notes;
        // The serial and TTL appear only on AUTH lines, and the TTL only when the answer was
        // usable.
        if (r.Authoritative && r.HasSerial) {
            notes.push_back("serial " + std::to_string(r.Serial));
        }
        if (r.Authoritative && r.HasTtl && r.Usable) {
            notes.push_back("TTL " + std::to_string(r.Ttl));
        }
        // What kind of answer it was, so that an empty block is never ambiguous.
        if (r.Usable && r.NxDomain) {
            // The checks run in order and only the first that matches is added: NXDOMAIN, then an
            // alias when the answer set is empty, then "no records". The answer set is Hosts for a
            // mail report and Texts otherwise.
            notes.push_back("NXDOMAIN");
        } else if (r.Usable && (r.Mail ? r.Hosts.empty() : r.Texts.empty()) && !r.AliasOf.empty()) {
            notes.push_back("alias of " + Utf8(r.AliasOf));
        } else if (r.Usable && (r.Mail ? r.Hosts.empty() : r.Texts.empty())) {
            notes.push_back("no records");
        }
        // DNSSEC standing is noted only on DNS lines.
        if (!r.Authoritative && r.Usable && r.Validated) {
            notes.push_back("DNSSEC: validated");
        }
        if (!r.Authoritative && r.Status == TServerStatus::Bogus) {
            notes.push_back("DNSSEC: bogus");
        }
        if (!r.Authoritative && r.Usable && r.AdUnsigned) {
            notes.push_back("DNSSEC: AD set on an unsigned answer");
        }
        ValidationNotes(r, notes);
        // An authoritative report is copied here and gets no TTL mark. A listed report is compared
        // only with the authoritative reports stored so far, so if it is rendered before them its
        // mark sees an empty list.
        if (r.Authoritative) {
            FAuthoritative.push_back(r);
        } else if (const TTtlMark mark = TtlMarkOf(r, FAuthoritative);
                   mark.Kind != TTtlMark::TKind::None) {
            notes.push_back(Utf8(TtlMarkText(mark)));
        }
        // An AUTH line states its zone's facts; a DNS line sets a remark apart in brackets.
        for (size_t i = 0; i < notes.size(); ++i) {
            // For example, a DNS line with the notes NXDOMAIN and "DNSSEC: validated" ends in "
            // (NXDOMAIN, DNSSEC: validated)". An AUTH line with a serial of 5 and a TTL of 300
            // ends in "  serial 5, TTL 300".
            out += (i == 0 ? (r.Authoritative ? "  " : "  (") : ", ") + notes[i];
        }
        // The closing bracket is added only when a bracket was opened: the line has notes and is
        // not an AUTH line.
        out += notes.empty() || r.Authoritative ? "\n" : ")\n";
        if (r.Mail) {
            // Counts only blocks whose hosts were looked up and that had more hosts than were
            // checked. Summary prints the note only when this maximum is above zero.
            if (!r.Lookups.empty() && r.Hosts.size() > MaxCheckedHosts) {
                FMostHosts = std::max(FMostHosts, r.Hosts.size());
            }
            for (size_t i = 0; i < r.Hosts.size(); ++i) {
                out += Utf8(r.Hosts[i].Host);
                // Lookups may be shorter than Hosts; hosts past its end get no note.
                out += i < r.Lookups.size() ? HostNote(r.Lookups[i]) : "";
                out += '\n';
            }
        } else {
            for (const std::string& t : r.Texts) {
                out += Utf8(t);
                out += '\n';
            }
        }
        for (const TMailAnswer& a : r.MailAnswers) {
            const std::string label = MailAnswerLabel(a) + ": ";
            // An unusable mail answer gets its reason, worded with the timeout. A usable one with
            // no texts gets "(none)". Each text then gets its own labelled line.
            if (!a.Usable) {
                out += label + "(no answer: " + MailAnswerWhy(a, FTimeoutMs) + ")\n";
            } else if (a.Texts.empty()) {
                out += label + "(none)\n";
            }
            for (const std::string& t : a.Texts) {
                out += label + Utf8(t) + '\n';
            }
        }
        // The trailing empty line separates this block from the next.
        return out + '\n';
    }

    void WriteBlock(TRenderedBlock&& block) override {
        // The block was already rendered, so writing it is only a copy to the stream.
        // FlushEachBlock decides whether the stream is flushed after every block.
        FOut << block.Out;
        if (FlushEachBlock(FOut)) {
            FOut.flush();
        }
    }

    // Writes summary lines in a fixed order: zone servers, authority, agreement, servers that
    // differ or gave no answer, then mail, SMTP, DNSSEC and validation. Later groups are read
    // against the earlier ones.
    void Summary(const TFindings& f, const TCompactStrings& servers) override {
        // What the zone's own servers give comes first: the rest is read against it.
        ZoneLines(f);
        AuthorityLines(f);
        AgreementLines(f, servers);
        if (const std::string hint = SpfTypeHint(FType, f); !hint.empty()) {
            Line(hint);
        }
        // The stale time is shown only when some server differs. ClockText adds the date when the
        // end falls on a different UTC day from now.
        if (!f.Differs.empty() && f.StaleForS > 0) {
            const std::time_t now = std::time(nullptr);
            Line("Old answers can stay cached for at most " + Duration(f.StaleForS) + " (until " +
                 ClockText(now + f.StaleForS, now) + ")");
        }
        ServerLines(f, servers);
        DuplicateLines(f, servers);
        for (const auto& [name, address] : f.Lame) {
            Line("Lame: " + AuthoritativeName(name, address) + " " +
                 NotAuthoritativeFor(f.Authority.Zone));
        }
        for (const TDelegationLine& d : DelegationLines(f)) {
            Line("Delegation: " + d.Text);
        }
        for (const auto& s : f.Authority.Skipped) {
            Line("Skipped: " + AuthoritativeName(s.Name, s.Address) +
                 ": an unspecified, multicast or broadcast address is never asked");
        }
        for (const auto& c : f.Authority.Capped) {
            // For example, a name with 6 addresses of which 4 were asked gives "2 of its 6
            // addresses; the first 4 were asked".
            Line("Skipped: " + Utf8(c.Name) + ": " + std::to_string(c.Given - c.Asked) +
                 " of its " + std::to_string(c.Given) + " addresses; the first " +
                 std::to_string(c.Asked) + " were asked");
        }
        // Under --mail the hosts' problems are the MX kind's findings.
        if (f.MailVerdicts.empty()) {
            // Host problems are listed here only when there are no mail verdicts.
            ProblemLines(f, servers);
        }
        if (f.MailVerdicts.empty() && NxDomainIsProblem(f)) {
            Line("Problem: MX: " + MxNoneFinding(true).Text);
        }
        // --hosts alone: the MX kind's verdict says it under --mail.
        if (f.MailVerdicts.empty() && FMostHosts > 0) {
            Line(HostsCheckedNote(MaxCheckedHosts, FMostHosts).Text);
        }
        MailLines(f, servers);
        // The lambda turns a server index into its listed name. The current time is passed so the
        // SMTP lines can word times against it.
        for (const std::string& line : SmtpTextLines(
                 f.Smtp, [&](uint32_t i) { return Listed(servers, i); }, std::time(nullptr))) {
            Line(line);
        }
        DnssecLines(f, servers);
        for (const std::string& line :
             ValidationLines(f, [&](uint32_t i) { return Listed(servers, i); })) {
            Line(line);
        }
        if (f.Insecure) {
            Line("Certificates of TLS and HTTPS servers were not checked (--insecure)");
        }
    }

    // The domain is ignored here; the status goes through EndOutput.
    int Finish(const std::string&, int status) override { return EndOutput(status); }

private:
    // Summary lines go straight to the output stream, with no per-line flush check.
    void Line(const std::string& text) { FOut << text << '\n'; }

    size_t FMostHosts = 0; // under --hosts, the most mail hosts a block had past those checked
    // The authoritative servers' reports, rendered before the listed servers' blocks: what a
    // listed server's TTL is set beside.
    std::vector<TServerReport> FAuthoritative;

    void AuthorityLines(const TFindings& f) {
        // An unusable authority is reported twice: on the error stream with the program's name,
        // and as a summary line.
        if (f.AuthoritativeUnusable) {
            FErr << Program << ": no authoritative answer: " << AuthorityProblem(f) << '\n';
            Line("No authoritative answer: " + AuthorityProblem(f));
        }
        if (f.AuthoritativeDiffersFromExpected) {
            Line("Authoritative answer differs from --expect: " +
                 Utf8(DescribeDifference(f.AuthoritativeVsExpected, true)));
        }
    }

    // Who agrees on what, or the answers that tie for the majority; then the reference.
    void AgreementLines(const TFindings& f, const TCompactStrings& servers) {
        const std::string what = f.Mail ? "mail hosts" : "records";
        // With no clear majority, each tied answer is listed with up to five of its servers. For
        // example, 7 servers giving 3 different answers, at most 3 servers each, print a header
        // and then 3 group lines.
        if (f.NoClearMajority) {
            Line("No clear majority: " + std::to_string(f.Groups.size()) + " answers among " +
                 std::to_string(f.Listed) + " servers, the largest given by " +
                 std::to_string(f.LargestGroup) + " each");
            for (const auto& g : f.Groups) {
                Line("  " + Members(g.Members, servers) + ": " + ShownAnswer(g.Answer, what));
            }
        } else if (f.Groups.empty()) {
            // Returns early because there is no reference to list under an answer that nobody
            // gave.
            Line("No server gave an answer");
            return;
        } else {
            // NXDOMAIN is worded first, then agreement with --expect, then with the authoritative
            // answer, and otherwise plain agreement among the servers.
            const std::string with = f.NxDomain ? "say the domain does not exist (NXDOMAIN)"
                                     : f.ExpectedReference      ? "give the expected " + what
                                     : f.AuthoritativeReference ? "give the authoritative answer"
                                                                : "give the same " + what;
            // The reference is named in brackets only when it is authoritative and NamesReference
            // says it should be named.
            const bool named = f.AuthoritativeReference && NamesReference(f, f.AuthDisagree);
            Line("Agreement: " + std::to_string(f.Agreeing) + " of " + std::to_string(f.Listed) +
                 " servers " + with +
                 (named ? " (" + ReferenceNote(f.AuthReference) + ")" : std::string()));
        }
        // The reference answer is listed under the agreement line unless the domain does not
        // exist. An empty reference prints "(no records)" or "(no mail hosts)".
        if (f.HaveReference && !f.NxDomain) {
            if (f.Reference.empty()) {
                Line("  (no " + what + ")");
            }
            for (const TRecord& r : f.Reference) {
                Line("  " + Utf8(RecordText(r)));
            }
            if (f.NullMx) {
                Line("The domain accepts no mail (null MX).");
            }
        }
    }

    // The authoritative servers' serials and their own disagreement.
    void ZoneLines(const TFindings& f) {
        // Groups the serials into one line. For example: "serial 5 on a, b; serial 4 on c
        // (behind)".
        if (!f.InSync) {
            std::string text;
            for (const auto& s : f.Serials) {
                std::string names;
                for (const std::string& name : s.Servers) {
                    names += (names.empty() ? "" : ", ") + Utf8(name);
                }
                text += (text.empty() ? "" : "; ") + std::string("serial ") +
                        std::to_string(s.Serial) + " on " + names + (s.Behind ? " (behind)" : "");
            }
            Line("Authoritative servers out of sync: " + text);
        }
        if (!f.AuthDisagree.empty()) {
            std::string text;
            for (const auto& d : f.AuthDisagree) {
                text += (text.empty() ? "" : " / ") + AuthoritativeName(d.Server, d.Endpoint) +
                        ": " + Utf8(DescribeDifference(d.Difference, true));
            }
            Line("Authoritative servers disagree: " + text);
        }
        // What a behind server's old mail hosts mean for the mail sent meanwhile.
        for (const auto& d : f.Mail ? f.AuthDisagree : decltype(f.AuthDisagree){}) {
            if (IsBehind(f, d.Server)) {
                Line(Utf8(BehindMailText(d.Server, ShownAnswer(d.Answer, "mail hosts"))));
            }
        }
    }

    // No-answer and differs lines in list order, as they were found.
    void ServerLines(const TFindings& f, const TCompactStrings& servers) {
        // Merges the two lists, both taken as sorted by Index, in two passes with a pointer each.
        // When the indices are equal the Differs entry goes first, because the test is strict. For
        // example, NoAnswer {1,4} and Differs {2,4} print 1, 2, then 4 differs, then 4 no answer.
        size_t a = 0;
        size_t d = 0;
        while (a < f.NoAnswer.size() || d < f.Differs.size()) {
            const bool noAnswer =
                d == f.Differs.size() ||
                (a < f.NoAnswer.size() && f.NoAnswer[a].Index < f.Differs[d].Index);
            if (noAnswer) {
                const auto& n = f.NoAnswer[a++];
                // A channel fault is worded first. An empty reason, or a bogus status, falls back
                // to StatusReason; otherwise the stored reason is used.
                Line("No answer: " + Listed(servers, n.Index) + " (" +
                     (n.Fault != TChannelFault::None ? NotTlsText(n.Fault, std::nullopt)
                      : n.Reason.empty() || n.Status == TServerStatus::Bogus
                          ? StatusReason(n.Status, n.Rcode, FTimeoutMs, n.Error)
                          : n.Reason) +
                     ")");
            } else {
                const auto& x = f.Differs[d++];
                // An answer that an authoritative server still gives names its source rather than
                // a cache time. A positive TTL says how long the answer may stay cached; otherwise
                // nothing is added.
                Line("Differs: " + Listed(servers, x.Index) + ": " +
                     Utf8(DescribeDifference(x.Difference, true)) +
                     (x.Source    ? " \u2014 " + Utf8(SourceText(*x.Source))
                      : x.Ttl > 0 ? "; cached for up to " + Duration(x.Ttl) + " more"
                                  : ""));
            }
        }
    }

    // A problem of the zone's answer is every server's: said once, with the first few servers
    // that have it and how many more.
    void ProblemLines(const TFindings& f, const TCompactStrings& servers) {
        constexpr size_t Named = 5;
        struct TSaid {
            std::string Text;
            std::string Names;
            size_t Count = 0;
        };
        // Keyed by the problem's line, so a long list of servers costs a lookup each.
        std::map<std::string, size_t> seen;
        std::vector<TSaid> said;
        for (const auto& p : f.Problems) {
            std::string text = Utf8(HostProblemLine(p.Host, p.Problem));
            // emplace keeps the first index for a repeated line, so the lines print in the order
            // their problems first appear.
            const auto [at, added] = seen.emplace(text, said.size());
            if (added) {
                said.push_back({std::move(text), {}, 0});
            }
            TSaid& s = said[at->second];
            // Count rises for every server, but names are added only while fewer than five have
            // been named. For example, 8 servers print five names and " and 3 more".
            if (s.Count++ < Named) {
                s.Names += (s.Names.empty() ? "" : ", ") +
                           (p.Index == SIZE_MAX ? AuthoritativeName(p.Server, p.Endpoint)
                                                : Listed(servers, p.Index));
            }
        }
        for (const TSaid& s : said) {
            const std::string more =
                s.Count > Named ? " and " + std::to_string(s.Count - Named) + " more" : "";
            Line("Problem: " + s.Names + more + ": " + s.Text);
        }
    }

    // A list may repeat a server a million times: the first few are named.
    void DuplicateLines(const TFindings& f, const TCompactStrings& servers) {
        constexpr size_t NamedDuplicates = 10;
        // Only the first ten duplicates get a line each. For example, 13 duplicates print 10 lines
        // and then "3 more entries".
        for (size_t i = 0; i < f.Duplicates.size() && i < NamedDuplicates; ++i) {
            const auto& d = f.Duplicates[i];
            Line("Listed twice: " + Listed(servers, d.Index) + " is the same server as " +
                 Listed(servers, d.First) + ", asked once");
        }
        if (f.Duplicates.size() > NamedDuplicates) {
            Line("Listed twice: " + std::to_string(f.Duplicates.size() - NamedDuplicates) +
                 " more entries name servers listed before them");
        }
    }

    // One line per kind: who agrees, who differs and for how long, who gave nothing; then each
    // server that differs, and the findings of the reference answers.
    void MailLines(const TFindings& f, const TCompactStrings& servers) {
        constexpr size_t NamedDiffers = 10;
        for (const TMailVerdict& v : f.MailVerdicts) {
            const std::string kind = MailKindName(v.Kind);
            std::string line = kind + ": ";
            // Each kind gets one of three wordings: not published, no clear majority, or an
            // agreeing count with its reference.
            if (NotPublished(v)) {
                line += "not published";
            } else if (v.NoClearMajority) {
                line += "no clear majority among " + std::to_string(f.Listed) + " servers";
            } else {
                line += std::to_string(v.Agreeing) + " of " + std::to_string(f.Listed) +
                        " servers agree";
                line += v.ExpectedReference        ? " with --expect"
                        : v.AuthoritativeReference ? " with the authoritative answer"
                                                   : "";
                if (v.AuthoritativeReference && NamesReference(f, v.AuthDisagree)) {
                    line += " (" + ReferenceNote(v.AuthReference) + ")";
                }
            }
            if (!v.Differs.empty()) {
                std::vector<uint32_t> who;
                for (const auto& d : v.Differs) {
                    who.push_back(d.Index);
                }
                // The Members call names at most five servers; the verb follows the total number
                // of differing servers.
                line += "; " + Members(who, servers) + (who.size() == 1 ? " differs" : " differ");
                if (v.StaleForS > 0) {
                    line += ", cached for up to " + Duration(v.StaleForS) + " more";
                }
            }
            if (!v.NoAnswer.empty()) {
                line += "; no answer from " + Members(v.NoAnswer, servers);
            }
            Line(line);
            if (v.Kind == TMailKind::Mx) {
                // For MX, this one line is all that is printed; the per-server lines, the policy
                // and the disagreement lines are skipped.
                continue; // the Differs lines above name them
            }
            for (size_t i = 0; i < v.Differs.size() && i < NamedDiffers; ++i) {
                const auto& d = v.Differs[i];
                Line("  " + Listed(servers, d.Index) + ": " +
                     Utf8(DescribeDifference(d.Difference, true)) +
                     (d.Ttl > 0 ? "; cached for up to " + Duration(d.Ttl) + " more" : ""));
            }
            if (v.Differs.size() > NamedDiffers) {
                Line("  and " + std::to_string(v.Differs.size() - NamedDiffers) + " more");
            }
            if (const std::string policy = PolicyText(v); !policy.empty()) {
                Line(kind + ": " + policy);
            }
            if (!v.AuthDisagree.empty()) {
                Line("Authoritative servers disagree on " + kind + ": " +
                     AuthDisagreeText(v.AuthDisagree));
            }
        }
        // Findings are printed in a second pass, so every kind's verdict line comes before any
        // finding line.
        for (const TMailVerdict& v : f.MailVerdicts) {
            for (const TMailFinding& m : ShownFindings(v)) {
                Line(Utf8(MailFindingLine(v.Kind, m)));
            }
        }
    }

    void DnssecLines(const TFindings& f, const TCompactStrings& servers) {
        const TFindings::TDnssec& d = f.Dnssec;
        const std::string signature =
            d.HasSignature ? " (" + SignatureText(d.First) + ")" : std::string();
        // Expired wins over ExpiresSoon, so only one of the two is printed. The expiry date is
        // computed as now plus ExpiresInS and printed without a time.
        if (d.Expired) {
            Line("Problem: DNSSEC: the signatures expired on " +
                 UtcText(static_cast<std::time_t>(std::time(nullptr) + d.ExpiresInS), "%Y-%m-%d") +
                 signature);
        } else if (d.ExpiresSoon) {
            Line("Signatures expire in " + Duration(static_cast<uint32_t>(d.ExpiresInS)) +
                 signature);
        }
        // Checked apart from expiry, so it can be printed alongside either expiry line.
        if (d.NotYetValid) {
            Line("Problem: DNSSEC: the signatures are not valid until " +
                 UtcText(static_cast<std::time_t>(std::time(nullptr) + d.ValidInS),
                         "%Y-%m-%d %H:%M UTC") +
                 " (" + SignatureText(d.Latest) + ")");
        }
        // The bogus suffix is added to whichever DNSSEC state line follows.
        const std::string bogus = d.Bogus.empty() ? std::string() : "; " + BogusAt(f, servers);
        // An unsigned zone gets a single line, so the not-validated list is never printed for it.
        if (!d.Signed) {
            Line("DNSSEC: the zone is not signed" + bogus);
            return;
        }
        Line("DNSSEC: the zone is signed; " + std::to_string(d.Validating) + " of " +
             std::to_string(d.Answering) + " servers validate it" + bogus);
        if (!d.NotValidating.empty()) {
            Line("DNSSEC: not validated by " + Members(d.NotValidating, servers));
        }
    }

    // Where validation fails, and what that means for the users of those servers.
    std::string BogusAt(const TFindings& f, const TCompactStrings& servers) const {
        const std::vector<uint32_t>& bogus = f.Dnssec.Bogus;
        // "its" or "their" follows the number of bogus servers.
        return "bogus at " + Members(bogus, servers) + " (" +
               (bogus.size() == 1 ? "its" : "their") + " users cannot resolve " +
               PresentUtf8Text(f.Domain) + ")";
    }

    // The first few servers of a group, and how many more.
    std::string Members(const std::vector<uint32_t>& members,
                        const TCompactStrings& servers) const {
        std::string out;
        // At most five names are shown. For example, 7 members give five names and " and 2 more".
        const size_t shown = std::min<size_t>(members.size(), 5);
        for (size_t i = 0; i < shown; ++i) {
            out += (i == 0 ? "" : ", ") + Listed(servers, members[i]);
        }
        if (members.size() > shown) {
            out += " and " + std::to_string(members.size() - shown) + " more";
        }
        return out;
    }
};

} // namespace

std::unique_ptr<TWriter> MakeTextWriter(uint16_t type, int timeoutMs, std::ostream& out,
                                        std::ostream& err, const TServerLabels* labels) {
    return std::make_unique<TTextWriter>(type, timeoutMs, out, err, labels);
}
