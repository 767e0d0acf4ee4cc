// The live mail hosts' verdict as data: which findings each combination of conversations,
// certificates, policies and TLSA answers makes, at which level.

#include "SmtpJudge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every input built by Of carries this fixed Now, so expiry findings do not depend on the real
// clock.
constexpr int64_t Now = 1'800'000'000;
constexpr int64_t Day = 86400;

// Builds an outcome that passes every check: STARTTLS offered, TLS1.3, and a trusted certificate
// whose name matches, with ninety days left. dane holds one entry per TLSA record, and the cases
// below use 1 for a record that matches, 0 for one that does not and -1 for one that cannot be
// used.
TSmtpOutcome Ok(const std::string& spki = "aa", std::vector<int> dane = {}) {
    TSmtpOutcome o;
    o.Talk.Status = TSmtpStatus::Ok;
    o.Talk.Stage = TSmtpStage::Done;
    o.Talk.StartTlsOffered = true;
    o.Tls = true;
    o.Version = "TLS1.3";
    o.HasCertificate = true;
    o.Certificate.Trusted = true;
    o.Certificate.NameMatches = true;
    o.Certificate.NotAfter = Now + 90 * Day;
    o.Certificate.SpkiSha256 = spki;
    o.Dane = std::move(dane);
    return o;
}

// Only the status is set, with no TLS or certificate. timedOut marks a host that went silent
// rather than one that closed or refused.
TSmtpOutcome Failed(TSmtpStatus status, bool timedOut = false) {
    TSmtpOutcome o;
    o.Talk.Status = status;
    o.Talk.TimedOut = timedOut;
    return o;
}

TSmtpHostInput Host(const std::string& name, std::vector<TSmtpOutcome> outcomes,
                    bool reference = true) {
    TSmtpHostInput h;
    h.Host = name;
    h.Reference = reference;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        h.Addresses.push_back("192.0.2." + std::to_string(i + 1));
    }
    h.Outcomes = std::move(outcomes);
    return h;
}

// Ee and OldEe share the fields 3 1 1 and differ only in their 32 bytes of data, so one answer can
// match at most one of them. PkixTa has usage 0, which the cases treat as unusable.
const TSmtpTlsa Ee{3, 1, 1, std::string(32, '\x11')};
const TSmtpTlsa OldEe{3, 1, 1, std::string(32, '\x22')};
const TSmtpTlsa PkixTa{0, 0, 1, std::string(32, '\x33')};

// "level code [addresses]" of every finding, hosts in order, then the others.
std::vector<std::string> Said(const TSmtpVerdict& v) {
    std::vector<std::string> out;
    const auto say = [&](const TSmtpFinding& f) {
        std::string s =
            std::string(f.Level == TMailLevel::Problem ? "problem " : "warning ") + f.Code;
        for (const std::string& a : f.Addresses) {
            s += " " + a;
        }
        // The two stale codes also say which server and TTL, written as "@server ttl", for example
        // "@7 3600".
        if (f.Code == "dane-stale" || f.Code == "smtp-stale-host") {
            s += " @" + std::to_string(f.Server) + " " + std::to_string(f.Ttl);
        }
        out.push_back(s);
    };
    // Per-host findings come first, in host order, then the verdict-wide ones, which carry no
    // addresses, like "problem smtp-unreachable".
    for (const auto& h : v.Hosts) {
        for (const auto& f : h.Findings) {
            say(f);
        }
    }
    for (const auto& f : v.Findings) {
        say(f);
    }
    return out;
}

struct TCase {
    const char* Name;
    TSmtpInput Input;
    std::vector<std::string> Expected;
};

// An empty mode means no policy; the cases below also use "testing" and "enforce".
TSmtpInput Of(std::vector<TSmtpHostInput> hosts, const std::string& mode = "") {
    TSmtpInput in;
    in.Hosts = std::move(hosts);
    in.PolicyMode = mode;
    in.Now = Now;
    return in;
}

// reference lists indexes into records for the records the reference's answer holds. validated set
// to false means no server validated them.
TSmtpHostInput WithTlsa(TSmtpHostInput h, std::vector<TSmtpTlsa> records,
                        std::vector<size_t> reference, bool validated = true) {
    h.Tlsa = std::move(records);
    h.ReferenceTlsa = std::move(reference);
    h.Validated = validated;
    return h;
}

// A finding's level depends on context. No STARTTLS is a warning alone but a problem under enforce
// or beside TLSA records, and a Tls status counts as no STARTTLS too. Certificate faults are
// warnings, even under testing, and problems under enforce. One finding on several addresses of a
// host is said once with all of them. An expired certificate is reported as untrusted only.
// Records that no server validated make a mismatch and a missing STARTTLS only warnings.
TEST(SmtpJudge, FindingsAndTheirLevels) {
    TSmtpOutcome wrongName = Ok();
    wrongName.Certificate.NameMatches = false;
    TSmtpOutcome expired = Ok();
    expired.Certificate.Trusted = false;
    expired.Certificate.Expired = true;
    expired.Certificate.NotAfter = Now - Day;
    TSmtpOutcome soon = Ok();
    soon.Certificate.NotAfter = Now + 13 * Day;
    TSmtpOutcome old = Ok();
    old.Version = "TLS1.1";
    TSmtpOutcome early = Ok();
    early.Talk.EarlyTalker = true;

    // The reference answers Ee (index 0), which matches. Server 7 answers OldEe (index 1) with TTL
    // 3600, which gives "problem dane-stale @7 3600".
    TSmtpHostInput stale = Host("mx.stale.test", {Ok("aa", {1, 0})});
    stale.Servers.push_back({7, {1}, 3600});
    // Server 4 names this host with TTL 600, and the host is unreachable, which gives both an
    // unreachable finding and "@4 600".
    TSmtpHostInput gone = Host("mx.gone.test", {Failed(TSmtpStatus::Unreachable)}, false);
    gone.NamedBy = {{4, 600}};

    const std::vector<TCase> cases = {
        {"all fine", Of({Host("mx.test", {Ok(), Ok()})}), {}},
        {"one address of two unreachable",
         Of({Host("mx.test", {Ok(), Failed(TSmtpStatus::Unreachable)})}),
         {"warning smtp-unreachable 192.0.2.2"}},
        {"every address unreachable, not all by time",
         Of({Host("mx.test", {Failed(TSmtpStatus::Unreachable)}), Host("mx2.test", {Ok()})}),
         {"problem smtp-unreachable"}},
        {"every address of every host silent: said once",
         Of({Host("mx.test", {Failed(TSmtpStatus::Unreachable, true)}),
             Host("mx2.test", {Failed(TSmtpStatus::Unreachable, true)})}),
         {"problem smtp-unreachable"}},
        {"refused",
         Of({Host("mx.test", {Failed(TSmtpStatus::Refused)})}),
         {"problem smtp-refused 192.0.2.1"}},
        {"no STARTTLS without a policy or TLSA",
         Of({Host("mx.test", {Failed(TSmtpStatus::NoStarttls)})}),
         {"warning smtp-no-starttls 192.0.2.1"}},
        {"no STARTTLS under enforce",
         Of({Host("mx.test", {Failed(TSmtpStatus::Tls)})}, "enforce"),
         {"problem smtp-no-starttls 192.0.2.1"}},
        {"no STARTTLS with TLSA records",
         Of({WithTlsa(Host("mx.test", {Failed(TSmtpStatus::NoStarttls)}), {Ee}, {0})}),
         {"problem smtp-no-starttls 192.0.2.1"}},
        {"wrong name: warning, under testing too, problem under enforce",
         Of({Host("mx.test", {wrongName}), Host("mx2.test", {wrongName})}, "testing"),
         {"warning smtp-cert-name 192.0.2.1", "warning smtp-cert-name 192.0.2.1"}},
        {"wrong name under enforce",
         Of({Host("mx.test", {wrongName})}, "enforce"),
         {"problem smtp-cert-name 192.0.2.1"}},
        {"expired: untrusted, not also expiring",
         Of({Host("mx.test", {expired})}),
         {"warning smtp-cert-untrusted 192.0.2.1"}},
        {"expired under enforce",
         Of({Host("mx.test", {expired})}, "enforce"),
         {"problem smtp-cert-untrusted 192.0.2.1"}},
        {"expires within 14 days, on both addresses: said once",
         Of({Host("mx.test", {soon, soon})}),
         {"warning smtp-cert-expiring 192.0.2.1 192.0.2.2"}},
        {"old TLS and an early talker",
         Of({Host("mx.test", {old, early})}),
         {"warning smtp-tls-old 192.0.2.1", "warning smtp-early-talker 192.0.2.2"}},
        {"DANE match", Of({WithTlsa(Host("mx.test", {Ok("aa", {1})}), {Ee}, {0})}), {}},
        {"DANE mismatch",
         Of({WithTlsa(Host("mx.test", {Ok("aa", {0})}), {OldEe}, {0})}),
         {"problem dane-mismatch 192.0.2.1"}},
        {"records no server validated: senders ignore them",
         Of({WithTlsa(Host("mx.test", {Ok("aa", {0})}), {OldEe}, {0}, false),
             WithTlsa(Host("mx2.test", {Failed(TSmtpStatus::NoStarttls)}), {Ee}, {0}, false)}),
         {"warning dane-mismatch 192.0.2.1", "warning smtp-no-starttls 192.0.2.1"}},
        {"only unusable records: no mismatch",
         Of({WithTlsa(Host("mx.test", {Ok("aa", {-1})}), {PkixTa}, {0})}),
         {"warning dane-unusable"}},
        {"an unusable record beside a matching one",
         Of({WithTlsa(Host("mx.test", {Ok("aa", {-1, 1})}), {PkixTa, Ee}, {0, 1})}),
         {}},
        {"a server with an old record while the reference matches",
         Of({WithTlsa(stale, {Ee, OldEe}, {0})}),
         {"problem dane-stale @7 3600"}},
        {"a host only a server names, silent while the reference's answer",
         Of({Host("mx.test", {Ok()}), gone}),
         {"problem smtp-unreachable", "problem smtp-stale-host @4 600"}},
    };
    // c is const and JudgeSmtp takes its input by move, so each case is judged on a copy.
    for (const TCase& c : cases) {
        TSmtpInput input = c.Input;
        EXPECT_EQ(Said(JudgeSmtp(std::move(input))), c.Expected) << c.Name;
    }
}

TEST(SmtpJudge, AServersRecordsAreStaleOnlyWhenTheReferencesMatch) {
    // Neither matches: the reference's mismatch is the problem, the server is no worse.
    TSmtpHostInput h = WithTlsa(Host("mx.test", {Ok("aa", {0, 0})}), {Ee, OldEe}, {0});
    // Server 3 answers OldEe with TTL 60. Since the reference's Ee does not match either, the
    // mismatch is reported and nothing is stale.
    h.Servers.push_back({3, {1}, 60});
    const TSmtpVerdict v = JudgeSmtp(Of({h}));
    EXPECT_EQ(Said(v), std::vector<std::string>{"problem dane-mismatch 192.0.2.1"});
    EXPECT_TRUE(v.StaleDane.empty());
    // A server whose records match as well is not stale.
    TSmtpHostInput both = WithTlsa(Host("mx.test", {Ok("aa", {1, 1})}), {Ee, OldEe}, {0});
    both.Servers.push_back({3, {1}, 60});
    EXPECT_TRUE(Said(JudgeSmtp(Of({both}))).empty());
}

TEST(SmtpJudge, TheMatchedRecordIsTheFirstUsableOneThatMatches) {
    // The first record is unusable (-1), the second fails (0) and the third matches (1), so
    // Matched is Ee and not an earlier record.
    const TSmtpVerdict v = JudgeSmtp(
        Of({WithTlsa(Host("mx.test", {Ok("aa", {-1, 0, 1})}), {PkixTa, OldEe, Ee}, {0, 1, 2})}));
    ASSERT_TRUE(v.Hosts[0].Addresses[0].Matched.has_value());
    EXPECT_EQ(v.Hosts[0].Addresses[0].Matched->Data, Ee.Data);
    // A refused host yields a problem finding, so SmtpProblem is true; an all-fine host yields
    // none, so it is false.
    EXPECT_TRUE(SmtpProblem(JudgeSmtp(Of({Host("mx.test", {Failed(TSmtpStatus::Refused)})}))));
    EXPECT_FALSE(SmtpProblem(JudgeSmtp(Of({Host("mx.test", {Ok()})}))));
}

} // namespace
