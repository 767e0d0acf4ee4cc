// --mail's live mail hosts: scripted SMTP peers on loopback for every way a conversation ends,
// the certificate cases against a CA of the tests' own, MTA-STS in enforce and testing mode,
// and DANE through a Knot-signed zone read by validating Unbounds, one server still handing
// out an old TLSA record.

#include "LookupRun.h"
#include "PeerSuite.h"
#include "RealNameServer.h"
#include "SecureServers.h"
#include "SmtpPeers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of smtp.test: ROW.smtp.test takes mail at mx.ROW.smtp.test on 127.122.1.N, where
// a peer of the mode runs with the kind's certificate.
struct TRow {
    const char* Row;
    int N;
    const char* Mode;
    const char* Kind;
};
// Each row drives both SmtpZone's MX and A records and one scripted peer in LiveHosts::Start, so
// adding a row adds both. Every N must be distinct, because the peer for a row listens on
// Address(N). The peer at 16 serves the policy.test hosts rather than any smtp.test domain, and
// row 17 also listens on ::1.
const TRow Rows[] = {
    {"good", 1, "starttls", "good"},    {"wild", 2, "starttls", "wild"},
    {"other", 3, "starttls", "other"},  {"expired", 4, "starttls", "expired"},
    {"rogue", 5, "starttls", "rogue"},  {"soon", 6, "starttls", "soon"},
    {"plain", 7, "plain", "good"},      {"refuse", 8, "refuse454", "good"},
    {"endless", 9, "endless", "good"},  {"greet", 10, "greet554", "good"},
    {"early", 11, "early", "good"},     {"stall", 12, "stall", "good"},
    {"bigcaps", 13, "bigcaps", "good"}, {"silent", 14, "silent", "good"},
    {"old", 15, "tls11", "good"},       {"mtasts", 16, "starttls", "other"},
    {"six", 17, "starttls", "six"},
};

std::string Address(int n) {
    return "127.122.1." + std::to_string(n);
}

const char* const Soa = "@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 127.122.0.1\n";

std::string SmtpZone() {
    std::string z = Soa;
    for (const TRow& r : Rows) {
        const std::string row = r.Row;
        z += row + " MX 10 mx." + row + "\nmx." + row + " A " + Address(r.N) + "\n";
    }
    // Two addresses, one silent; a host where nothing listens; only silent hosts.
    z += "two MX 10 mx.two\nmx.two A 127.122.1.1\nmx.two A 127.122.1.14\n";
    // No row has N=99, so nothing listens there. The test expects "Connection refused" and a
    // problem, not a time-out.
    z += "down MX 10 mx.down\nmx.down A 127.122.1.99\n";
    z += "mx.six AAAA ::1\n";
    // The 3600 TTL here and in FOld's copy of moved is what the stale-answer test reports as
    // "cached for up to 1h more".
    z += "moved 3600 MX 10 mx.good\n";
    // 20 mail hosts on the plain peer's address, of which the 16 of lowest preference are asked.
    for (int i = 1; i <= 20; ++i) {
        const std::string host = "h" + std::to_string(i) + ".many";
        z += "many MX " + std::to_string(i) + " " + host + "\n" + host + " A 127.122.1.7\n";
    }
    // Domains whose only findings are their hosts': a sound one, a warning, a problem.
    for (const auto& [row, host] : {std::pair<std::string, std::string>{"clean", "mx.good"},
                                    {"warned", "mx.plain"},
                                    {"broken", "mx.greet"}}) {
        // The exit-status test expects 0, 0 and 3 for clean, warned and broken. Those results
        // follow from mx.good (sound), mx.plain (no STARTTLS, a warning) and mx.greet (554
        // greeting, a problem).
        z += row + " MX 10 " + host + "\n" + row + " TXT \"v=spf1 mx -all\"\n_dmarc." + row +
             " TXT \"v=DMARC1; p=reject\"\n";
    }
    // Both hosts sit on the silent peer's address. Because no host of the domain answers, the
    // summary adds the outbound-port-25 problem instead of a per-host line.
    z += "blocked MX 10 mx1.blocked\nblocked MX 20 mx2.blocked\nmx1.blocked A 127.122.1.14\n"
         "mx2.blocked A 127.122.1.14\n";
    return z;
}

// MTA-STS: covered.policy.test is in enforce mode, testing.policy.test in testing mode; both
// policies are served by the policy peer, their mail hosts present a certificate for another
// name.
std::string PolicyZone() {
    std::string z = Soa;
    for (const char* row : {"covered", "testing"}) {
        const std::string r = row;
        z += r + " MX 10 mx1." + r + "\nmx1." + r + " A 127.122.1.16\n_mta-sts." + r +
             " TXT \"v=STSv1; id=1\"\nmta-sts." + r + " A 127.122.0.174\n";
    }
    return z;
}

// Certificate kinds for TMailCerts. Each entry gives a name and its subject names, and may also
// give an issuing CA ("ca" or "rogue-ca") and extra template lines.
std::vector<TMailCerts::TKind> Kinds() {
    std::vector<std::string> good;
    // The "good" kind's name list reaches the expected host lines of the good, two, early and old
    // rows verbatim, in this order. The endless, greet, bigcaps and silent rows also use this kind
    // without being listed, and their expected lines show no certificate.
    for (const char* row : {"good", "two", "plain", "early", "old", "refuse", "stall"}) {
        good.push_back(std::string("mx.") + row + ".smtp.test");
    }
    // The expired kind's fixed dates give the "expires 2020-02-01" that its test expects. The soon
    // kind's five days match Expires(5). All other kinds are expected to expire Expires(365).
    return {
        {"good", good},
        {"wild", {"*.wild.smtp.test"}},
        {"six", {"mx.six.smtp.test"}},
        {"other", {"elsewhere.test"}},
        {"expired",
         {"mx.expired.smtp.test"},
         "ca",
         "activation_date = \"2019-02-01 00:00:00\"\nexpiration_date = \"2020-02-01 00:00:00\"\n"},
        {"rogue", {"mx.rogue.smtp.test"}, "rogue-ca"},
        {"soon", {"mx.soon.smtp.test"}, "ca", "expiration_days = 5\n"},
        {"policy", {"mta-sts.covered.policy.test", "mta-sts.testing.policy.test"}},
    };
}

// The DANE rows: ROW.dane.test takes mail at mx.ROW.dane.test on 127.122.2.1, whose
// certificate is the "dane" kind's; records: each row's TLSA record.
std::string DaneRecords(const std::vector<std::pair<std::string, std::string>>& tlsa) {
    std::string z = "@ IN SOA ns1 hostmaster 1 3600 600 86400 300\n@ IN NS ns1\n"
                    "ns1 IN A 127.122.0.10\n";
    for (const auto& [row, record] : tlsa) {
        // Every row's MX resolves to the one DANE peer on 127.122.2.1. For the row "ee" this emits
        // the TLSA record at _25._tcp.mx.ee with TTL 3600, which the stale test reports as "up to
        // 1h more".
        z += row + " IN MX 10 mx." + row + "\nmx." + row + " IN A 127.122.2.1\n_25._tcp.mx." + row +
             " 3600 IN TLSA " + record + "\n";
    }
    return z;
}

// tarnelo-lookup --mail with the tests' CA trusted, a name for EHLO and a short time limit.
TRun LookupWith(const TMailCerts& certs, const std::string& domain,
                const std::vector<std::string>& servers, bool json = false) {
    // The tests' CA goes in with --tls-ca, so chains from "ca" count as trusted and the rogue CA's
    // do not. The one-second limit keeps the silent and down hosts from slowing the suite.
    std::vector<std::string> args = {"--mail", "--timeout",         "1000", "--tls-ca", certs.Ca(),
                                     "--helo", "probe.tarnelo.test"};
    if (json) {
        // --json goes to the front, ahead of --mail. Domain and servers are appended after all
        // options.
        args.insert(args.begin(), "--json");
    }
    args.push_back(domain);
    // The servers follow the domain as positional arguments. Tests that compare answers pass
    // several of them, and the stale-answer findings name the later ones by address.
    args.insert(args.end(), servers.begin(), servers.end());
    return RunProgram(args);
}

// The summary's lines about the live hosts: theirs, their findings, and the DANE lines of
// servers whose records match no live certificate.
std::vector<std::string> SmtpLines(const TRun& run) {
    // Keeps the summary's order and drops every other line.
    std::vector<std::string> out;
    std::istringstream in(run.Summary);
    for (std::string line; std::getline(in, line);) {
        // The stale-answer lines are matched anywhere in the line, which catches the bare "DANE:
        // ..." line that begins with none of the prefixes below. This is how the stale test gets
        // both its plain line and its "Problem: DANE:" line.
        bool take = line.find(" still gives ") != std::string::npos;
        for (const char* start : {"SMTP ", "Problem: SMTP: ", "Warning: SMTP: ", "Problem: DANE: ",
                                  "Warning: DANE: "}) {
            // rfind from position 0 is a prefix test. Once take is true, the || keeps it true.
            take = take || line.rfind(start, 0) == 0;
        }
        if (take) {
            out.push_back(line);
        }
    }
    return out;
}

// The scripted peers of smtp.test's rows and the MTA-STS policy host, all from the tests' CA.
class LiveHosts : public TPeerSuite<LiveHosts> {
public:
    // FCerts must exist first, because the peers and the policy host are handed its certificate
    // and key files. FDns is the only server Lookup asks.
    static void Start() {
        FCerts = std::make_unique<TMailCerts>(Kinds());
        FDns = std::make_unique<TRealNameServer>(
            "127.122.0.1",
            TRealNameServer::TZones{{"smtp.test", SmtpZone()}, {"policy.test", PolicyZone()}});
        // A second server with today's zones, and one that still has moved.smtp.test's old
        // mail host, where nothing listens.
        FDns2 = std::make_unique<TRealNameServer>(
            "127.122.0.4",
            TRealNameServer::TZones{{"smtp.test", SmtpZone()}, {"policy.test", PolicyZone()}});
        // FOld serves only smtp.test, and in it moved points at mx.gone on the unused address
        // 127.122.1.99. It is asked only by the moved test, which expects it to be named as still
        // giving that old answer.
        FOld = std::make_unique<TRealNameServer>(
            "127.122.0.5",
            TRealNameServer::TZones{
                {"smtp.test",
                 std::string(Soa) + "moved 3600 MX 10 mx.gone\nmx.gone A 127.122.1.99\n"}});
        std::vector<TSmtpPeerRow> rows;
        for (const TRow& r : Rows) {
            rows.push_back({r.Mode, Address(r.N) + (r.N == 17 ? ",::1" : ""), r.Kind});
        }
        // All of smtp.test's row peers start in one call, followed by the MTA-STS policy host.
        FPeers.push_back(StartSmtpPeers(rows, *FCerts));
        FPeers.push_back(std::make_unique<TPeerProcess>(
            std::vector<std::string>{"python3", std::string(TARNELO_TESTS_SOURCE) + "/tls_peers.py",
                                     "policy", "127.122.0.174", "443", FCerts->Cert("policy"),
                                     FCerts->Key("policy"), "", "/dev/null"},
            "127.122.0.174", 443));
    }

protected:
    // Stops everything Start made, with the peers first and the certificates last, after
    // everything that was given their files.
    static void TearDownTestSuite() {
        FPeers.clear();
        FDns.reset();
        FDns2.reset();
        FOld.reset();
        FCerts.reset();
    }
    static TRun Lookup(const std::string& domain, bool json = false) {
        return LookupWith(*FCerts, domain, {"127.122.0.1"}, json);
    }

    // Suite-wide state, created once by Start and shared by every test. Peer logs in FCerts'
    // folder therefore keep growing across tests.
    static inline std::unique_ptr<TMailCerts> FCerts;
    static inline std::unique_ptr<TRealNameServer> FDns;
    static inline std::unique_ptr<TRealNameServer> FDns2;
    static inline std::unique_ptr<TRealNameServer> FOld;
    // Peer processes: all smtp.test row peers, then the policy host.
    static inline std::vector<std::unique_ptr<TPeerProcess>> FPeers;
};

// dane.test signed by Knot and read through two validating Unbounds, and a third server that
// still has the zone from before mx.stale's key was replaced; the hosts' peer on 127.122.2.1.
class LiveDane : public TPeerSuite<LiveDane> {
public:
    // Unlike LiveHosts, every DANE row shares one peer and one certificate. The rows differ only
    // in their TLSA records.
    static void Start() {
        // The dane kind names five hosts but not mx.tawrong.dane.test. The tawrong case relies on
        // that gap for its name warning.
        FCerts = std::make_unique<TMailCerts>(std::vector<TMailCerts::TKind>{
            {"dane",
             {"mx.ee.dane.test", "mx.old.dane.test", "mx.ta.dane.test", "mx.unusable.dane.test",
              "mx.stale.dane.test"}},
            {"resolver", {"dns.test"}}});
        // No peer presents this key, so a record built from its hash matches no live certificate.
        FCerts->NewKey("oldkey");
        FPeers.push_back(StartSmtpPeer("starttls", "127.122.2.1", *FCerts, "dane"));
        // These SPKI SHA-256 hashes feed the 3 1 1 records (DANE-EE, public key, SHA-256). The
        // expected lines show them uppercased, while the suggested "key's record" keeps FRightKey
        // as returned.
        FRightKey = FCerts->KeySha256("dane");
        FOldKey = FCerts->KeySha256("oldkey");
        // The CA certificate's SHA-256 feeds the 2 0 1 record (DANE-TA, full certificate) and the
        // 0 0 1 record (PKIX-TA). RFC 7672 treats 0 0 1 as unusable for SMTP.
        const std::string ca = FCerts->CertSha256(FCerts->Ca());
        // Today's answers. In these, stale already carries the right key; only FOldZone still
        // gives its old-key record.
        const std::vector<std::pair<std::string, std::string>> today = {
            {"ee", "3 1 1 " + FRightKey},
            {"old", "3 1 1 " + FOldKey},
            {"ta", "2 0 1 " + ca},
            {"unusable", "0 0 1 " + ca},
            // The CA matches, but the leaf is not for this host (RFC 7672 3.2.2).
            {"tawrong", "2 0 1 " + ca},
            {"stale", "3 1 1 " + FRightKey},
        };
        FKnot =
            std::make_unique<TSigningServer>("127.122.0.10", std::vector<std::string>{"dane.test"},
                                             std::vector<std::string>{DaneRecords(today)}, "30d");
        // Unbound configuration text: dane.test's DS becomes a trust anchor, and a stub zone sends
        // its queries to the signer. This lets answers validate without any chain from the root.
        const std::string stub = "  trust-anchor: \"" + FKnot->Ds("dane.test") +
                                 "\"\nstub-zone:\n  name: \"dane.test\"\n  stub-addr: "
                                 "127.122.0.10\n";
        for (const char* address : {"127.122.0.11", "127.122.0.12"}) {
            FPeers.push_back(StartUnbound(address, FCerts->Cert("resolver"),
                                          FCerts->Key("resolver"), stub, true));
        }
        FOldZone = std::make_unique<TRealNameServer>(
            "127.122.0.13",
            TRealNameServer::TZones{{"dane.test", DaneRecords({{"stale", "3 1 1 " + FOldKey}})}});
    }

protected:
    static void TearDownTestSuite() {
        FPeers.clear();
        FOldZone.reset();
        FKnot.reset();
        FCerts.reset();
    }
    // Unlike LiveHosts::Lookup, each DANE test chooses which resolvers to ask.
    static TRun Lookup(const std::string& domain, const std::vector<std::string>& servers,
                       bool json = false) {
        return LookupWith(*FCerts, domain, servers, json);
    }

    static inline std::unique_ptr<TMailCerts> FCerts;
    static inline std::unique_ptr<TRealNameServer> FOldZone;
    static inline std::unique_ptr<TSigningServer> FKnot;
    static inline std::vector<std::unique_ptr<TPeerProcess>> FPeers;
    static inline std::string FRightKey;
    static inline std::string FOldKey;
};

// The UTC date days from now, as yyyy-mm-dd. The 16-byte buffer holds the 10 characters and the
// NUL. For example, Expires(365) is the date every default certificate kind is expected to expire
// on.
std::string Expires(int days) {
    // 365 * 86400 is 31,536,000, well within int.
    const std::time_t when = std::time(nullptr) + days * 86400;
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// Each way a conversation ends, with the host's line and what is said of it.
TEST_F(LiveHosts, EachHostsLineAndFindingsSayHowItsConversationWent) {
    // The one-year expiry of every kind that sets no dates of its own.
    const std::string year = Expires(365);
    const struct {
        const char* Domain;
        std::vector<std::string> Lines;
    } cases[] = {
        {"good.smtp.test",
         {"SMTP mx.good.smtp.test: 127.122.1.1 STARTTLS, TLS 1.3, certificate for "
          "mx.good.smtp.test, mx.two.smtp.test, mx.plain.smtp.test, mx.early.smtp.test, "
          "mx.old.smtp.test, mx.refuse.smtp.test, mx.stall.smtp.test (issued by Shop Test CA, "
          "expires " +
          year + ")"}},
        {"wild.smtp.test",
         {"SMTP mx.wild.smtp.test: 127.122.1.2 STARTTLS, TLS 1.3, certificate for "
          "*.wild.smtp.test (issued by Shop Test CA, expires " +
          year + ")"}},
        {"other.smtp.test",
         {"SMTP mx.other.smtp.test: 127.122.1.3 STARTTLS, TLS 1.3, certificate for "
          "elsewhere.test (issued by Shop Test CA, expires " +
              year + ")",
          "Warning: SMTP: mx.other.smtp.test at 127.122.1.3 presents a certificate for "
          "elsewhere.test, not for mx.other.smtp.test"}},
        {"expired.smtp.test",
         {"SMTP mx.expired.smtp.test: 127.122.1.4 STARTTLS, TLS 1.3, certificate for "
          "mx.expired.smtp.test (issued by Shop Test CA, expires 2020-02-01)",
          "Warning: SMTP: the certificate of mx.expired.smtp.test at 127.122.1.4 expired on "
          "2020-02-01"}},
        {"rogue.smtp.test",
         {"SMTP mx.rogue.smtp.test: 127.122.1.5 STARTTLS, TLS 1.3, certificate for "
          "mx.rogue.smtp.test (issued by Rogue CA, expires " +
              year + ")",
          "Warning: SMTP: the certificate of mx.rogue.smtp.test at 127.122.1.5 does not chain "
          "to a trusted CA"}},
        {"soon.smtp.test",
         {"SMTP mx.soon.smtp.test: 127.122.1.6 STARTTLS, TLS 1.3, certificate for "
          "mx.soon.smtp.test (issued by Shop Test CA, expires " +
              Expires(5) + ")",
          "Warning: SMTP: the certificate of mx.soon.smtp.test at 127.122.1.6 expires on " +
              Expires(5)}},
        {"plain.smtp.test",
         {"SMTP mx.plain.smtp.test: 127.122.1.7 no STARTTLS",
          "Warning: SMTP: mx.plain.smtp.test at 127.122.1.7 does not offer STARTTLS: mail to it "
          "goes in plain text"}},
        {"refuse.smtp.test",
         {"SMTP mx.refuse.smtp.test: 127.122.1.8 STARTTLS refused",
          "Warning: SMTP: mx.refuse.smtp.test at 127.122.1.8 answers STARTTLS with 454 4.7.0 "
          "TLS not available due to local problem"}},
        {"endless.smtp.test",
         {"SMTP mx.endless.smtp.test: 127.122.1.9 refused (reply over the SMTP limits)",
          "Problem: SMTP: mx.endless.smtp.test at 127.122.1.9 sent a reply over the SMTP limits "
          "(a line over 512 bytes or more than 100 lines)"}},
        {"greet.smtp.test",
         {"SMTP mx.greet.smtp.test: 127.122.1.10 refused (554 5.3.2 no service here)",
          "Problem: SMTP: mx.greet.smtp.test at 127.122.1.10 refuses the conversation: 554 "
          "5.3.2 no service here"}},
        {"early.smtp.test",
         {"SMTP mx.early.smtp.test: 127.122.1.11 STARTTLS, TLS 1.3, certificate for "
          "mx.good.smtp.test, mx.two.smtp.test, mx.plain.smtp.test, mx.early.smtp.test, "
          "mx.old.smtp.test, mx.refuse.smtp.test, mx.stall.smtp.test (issued by Shop Test CA, "
          "expires " +
              year + ")",
          "Warning: SMTP: mx.early.smtp.test at 127.122.1.11 sent more after its greeting before "
          "our EHLO (an early talker): strict senders drop such a conversation"}},
        {"stall.smtp.test",
         {"SMTP mx.stall.smtp.test: 127.122.1.12 STARTTLS, TLS failed",
          "Warning: SMTP: mx.stall.smtp.test at 127.122.1.12: the TLS handshake after STARTTLS "
          "stalled"}},
        {"bigcaps.smtp.test",
         {"SMTP mx.bigcaps.smtp.test: 127.122.1.13 refused (reply over the SMTP limits)",
          "Problem: SMTP: mx.bigcaps.smtp.test at 127.122.1.13 sent a reply over the SMTP limits "
          "(a line over 512 bytes or more than 100 lines)"}},
        {"old.smtp.test",
         {"SMTP mx.old.smtp.test: 127.122.1.15 STARTTLS, TLS 1.1, certificate for "
          "mx.good.smtp.test, mx.two.smtp.test, mx.plain.smtp.test, mx.early.smtp.test, "
          "mx.old.smtp.test, mx.refuse.smtp.test, mx.stall.smtp.test (issued by Shop Test CA, "
          "expires " +
              year + ")",
          "Warning: SMTP: mx.old.smtp.test at 127.122.1.15 settles on TLS 1.1, which RFC 8996 "
          "retires: senders that require TLS 1.2 will not deliver"}},
        {"six.smtp.test",
         {"SMTP mx.six.smtp.test: 127.122.1.17 STARTTLS, TLS 1.3, certificate for "
          "mx.six.smtp.test (issued by Shop Test CA, expires " +
          year +
          "); ::1 STARTTLS, TLS "
          "1.3, certificate for mx.six.smtp.test (issued by Shop Test CA, expires " +
          year + ")"}},
        {"two.smtp.test",
         {"SMTP mx.two.smtp.test: 127.122.1.1 STARTTLS, TLS 1.3, certificate for "
          "mx.good.smtp.test, mx.two.smtp.test, mx.plain.smtp.test, mx.early.smtp.test, "
          "mx.old.smtp.test, mx.refuse.smtp.test, mx.stall.smtp.test (issued by Shop Test CA, "
          "expires " +
              year + "); 127.122.1.14 unreachable",
          "Warning: SMTP: mx.two.smtp.test at 127.122.1.14 cannot be reached (no greeting within "
          "the time limit); senders try its other addresses"}},
        {"down.smtp.test",
         {"SMTP mx.down.smtp.test: 127.122.1.99 unreachable",
          "Problem: SMTP: mx.down.smtp.test cannot be reached on any of its addresses "
          "(Connection refused): mail to it is deferred"}},
        {"blocked.smtp.test",
         {"SMTP mx1.blocked.smtp.test: 127.122.1.14 unreachable",
          "SMTP mx2.blocked.smtp.test: 127.122.1.14 unreachable",
          "Problem: SMTP: no mail host answered on port 25 within the time limit (outbound port "
          "25 may be blocked on this network; --no-smtp skips this)"}},
    };
    // Each case is a separate run, and a failing case prints its domain, summary and stderr.
    for (const auto& c : cases) {
        const TRun run = Lookup(c.Domain);
        EXPECT_EQ(SmtpLines(run), c.Lines) << c.Domain << "\n" << run.Summary << run.Err;
    }
}

// Each address's conversation in JSON: trust and name apart, a certificate from a trusted CA
// for another name is trusted but does not match.
TEST_F(LiveHosts, JsonKeepsEveryAddresssConversationAndCertificate) {
    const TRun run = Lookup("other.smtp.test", true);
    // nlohmann's parse with allow_exceptions false returns a discarded value instead of throwing,
    // which the ASSERT then checks.
    const auto doc = nlohmann::json::parse(run.Out + run.Summary, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.Out << run.Err;
    const auto& smtp = doc["mail"]["smtp"];
    ASSERT_EQ(smtp["hosts"].size(), 1u) << smtp.dump(1);
    const auto& host = smtp["hosts"][0];
    EXPECT_EQ(host["host"], "mx.other.smtp.test");
    const auto& a = host["addresses"][0];
    EXPECT_EQ(a["address"], "127.122.1.3");
    EXPECT_EQ(a["status"], "ok");
    // The greeting text comes from the scripted peer, not from the domain's name.
    EXPECT_EQ(a["greeting"], "mx.test ESMTP");
    EXPECT_EQ(a["starttls"], true);
    EXPECT_EQ(a["tls_version"], "TLS1.3");
    EXPECT_FALSE(a["cipher"].get<std::string>().empty());
    const auto& c = a["certificate"];
    EXPECT_EQ(c["subject"], "CN=elsewhere.test");
    EXPECT_EQ(c["san"], nlohmann::json::array({"elsewhere.test"}));
    EXPECT_EQ(c["issuer"], "Shop Test CA");
    // Only the first 10 characters, the date, are fixed. The substr(10) tail makes the rest of the
    // timestamp compare equal to itself.
    EXPECT_EQ(c["not_after"], Expires(365) + c["not_after"].get<std::string>().substr(10));
    EXPECT_EQ(c["not_after"].get<std::string>().back(), 'Z');
    // The JSON hash must equal what TMailCerts reports for the "other" key, in the same case.
    EXPECT_EQ(c["spki_sha256"], FCerts->KeySha256("other"));
    // Two certificates in the chain: the leaf plus the tests' CA.
    EXPECT_EQ(c["chain_length"], 2);
    EXPECT_EQ(c["trusted"], true);
    EXPECT_EQ(c["name_matches"], false);
    // smtp.test publishes no TLSA records, so there is no DANE verdict.
    EXPECT_TRUE(a["dane"]["matched"].is_null());
    ASSERT_EQ(host["findings"].size(), 1u);
    EXPECT_EQ(host["findings"][0]["code"], "smtp-cert-name");
    EXPECT_EQ(host["findings"][0]["level"], "warning");

    // What the host heard in each conversation (the readiness probe's empty one aside): our
    // name, STARTTLS and QUIT, never a MAIL FROM.
    std::ifstream heard(FCerts->Folder() + "/127.122.1.3-25.log");
    const std::vector<std::string> each = {"EHLO probe.tarnelo.test", "STARTTLS", "QUIT"};
    size_t n = 0;
    for (std::string line; std::getline(heard, line);) {
        if (!line.empty()) {
            // n cycles through the three commands. For example, the 4th non-empty line must again
            // be the EHLO, so any MAIL FROM or missing QUIT breaks the sequence.
            EXPECT_EQ(line, each[n++ % each.size()]);
        }
    }
    // A count divisible by three means every logged conversation ran to its QUIT. n > 0 shows that
    // at least this test's own conversation was logged.
    EXPECT_TRUE(n > 0 && n % each.size() == 0) << n;

    // two.smtp.test's second address is the silent peer, and its entry must still be listed, with
    // no certificate.
    const TRun silent = Lookup("two.smtp.test", true);
    const auto two = nlohmann::json::parse(silent.Out + silent.Summary, nullptr, false);
    ASSERT_FALSE(two.is_discarded());
    const auto& addresses = two["mail"]["smtp"]["hosts"][0]["addresses"];
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[1]["status"], "unreachable");
    EXPECT_TRUE(addresses[1]["certificate"].is_null());
}

// A host whose certificate is for another name: under enforce senders that apply the policy
// do not deliver; under testing they only report it.
TEST_F(LiveHosts, MtaStsEnforceMakesAWrongNameAProblem) {
    const TRun enforce = Lookup("covered.policy.test");
    EXPECT_EQ(SmtpLines(enforce),
              (std::vector<std::string>{
                  "SMTP mx1.covered.policy.test: 127.122.1.16 STARTTLS, TLS 1.3, certificate for "
                  "elsewhere.test (issued by Shop Test CA, expires " +
                      Expires(365) + ")",
                  "Problem: SMTP: mx1.covered.policy.test at 127.122.1.16 presents a certificate "
                  "for elsewhere.test, not for mx1.covered.policy.test; senders that apply the "
                  "MTA-STS policy will not deliver to mx1.covered.policy.test"}))
        << enforce.Summary << enforce.Err;
    // Under enforce, the wrong name is a problem, and any mail problem gives exit status 3.
    EXPECT_EQ(enforce.Status, 3);
    const TRun testing = Lookup("testing.policy.test");
    EXPECT_EQ(SmtpLines(testing),
              (std::vector<std::string>{
                  "SMTP mx1.testing.policy.test: 127.122.1.16 STARTTLS, TLS 1.3, certificate for "
                  "elsewhere.test (issued by Shop Test CA, expires " +
                      Expires(365) + ")",
                  "Warning: SMTP: mx1.testing.policy.test at 127.122.1.16 presents a certificate "
                  "for elsewhere.test, not for mx1.testing.policy.test (the MTA-STS policy is in "
                  "testing mode: senders only report it)"}))
        << testing.Summary << testing.Err;
}

// The chain against each usable TLSA record of a validated answer: the key, the CA through
// the chain, an old key (with the record to publish), and records SMTP cannot use.
TEST_F(LiveDane, DaneMatchesTheChainAgainstTheValidatedRecords) {
    // The DANE host line is the same for every row except the host's label, which line() puts in
    // place of the single "ROW".
    const std::string head = "SMTP mx.ROW.dane.test: 127.122.2.1 STARTTLS, TLS 1.3, certificate "
                             "for mx.ee.dane.test, mx.old.dane.test, mx.ta.dane.test, "
                             "mx.unusable.dane.test, mx.stale.dane.test (issued by Shop Test CA, "
                             "expires " +
                             Expires(365) + ")";
    // For example, line("ee", ", DANE 3 1 1 matches") gives the ee row's host line with its
    // verdict appended.
    const auto line = [&](const std::string& row, const std::string& tail) {
        std::string l = head;
        l.replace(l.find("ROW"), 3, row);
        return l + tail;
    };
    // Record data appears uppercased in the expected findings, so the hashes are converted before
    // being put in the expected text.
    const auto upper = [](std::string hex) {
        for (char& ch : hex) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        return hex;
    };
    const std::string oldKey = upper(FOldKey);
    const std::string ca = upper(FCerts->CertSha256(FCerts->Ca()));
    const struct {
        const char* Domain;
        std::vector<std::string> Lines;
    } cases[] = {
        {"ee.dane.test", {line("ee", ", DANE 3 1 1 matches")}},
        {"ta.dane.test", {line("ta", ", DANE 2 0 1 matches")}},
        {"old.dane.test",
         {line("old", ""),
          "Problem: DANE: mx.old.dane.test at 127.122.2.1 presents a certificate that matches "
          "none of its TLSA records (3 1 1 " +
              oldKey + "): DANE senders will defer mail; the key's record would be 3 1 1 " +
              FRightKey}},
        {"unusable.dane.test",
         {line("unusable", ""),
          "Warning: DANE: every TLSA record of mx.unusable.dane.test is unusable for SMTP (0 0 1 " +
              ca + "): senders fall back to TLS without authentication (RFC 7672 2.2)"}},
        {"tawrong.dane.test",
         {line("tawrong", ""),
          "Warning: SMTP: mx.tawrong.dane.test at 127.122.2.1 presents a certificate for "
          "mx.ee.dane.test, mx.old.dane.test, mx.ta.dane.test, mx.unusable.dane.test, "
          "mx.stale.dane.test, not for mx.tawrong.dane.test",
          "Problem: DANE: mx.tawrong.dane.test at 127.122.2.1 presents a certificate that "
          "matches none of its TLSA records (2 0 1 " +
              ca + "): DANE senders will defer mail; the key's record would be 3 1 1 " +
              FRightKey}},
    };
    // Only the first validating resolver is asked, so no stale-answer lines appear here.
    for (const auto& c : cases) {
        const TRun run = Lookup(c.Domain, {"127.122.0.11"});
        EXPECT_EQ(SmtpLines(run), c.Lines) << c.Domain << "\n" << run.Summary << run.Err;
    }
}

// Two validating resolvers give the new record; a third still has the old one cached: it is
// named with its cache time, on the DANE line and in JSON.
TEST_F(LiveDane, AServerStillGivingAnOldTlsaRecordIsNamedWithItsCacheTime) {
    const std::vector<std::string> servers = {"127.122.0.11", "127.122.0.12", "127.122.0.13"};
    const TRun run = Lookup("stale.dane.test", servers);
    const std::string stale = "127.122.0.13 still gives _25._tcp.mx.stale.dane.test records that "
                              "match no certificate the host presents, cached for up to 1h more "
                              "(until HH:MM UTC): DANE senders that ask it will defer mail";
    const std::vector<std::string> lines = SmtpLines(run);
    // The three lines are the bare stale line, the host line and the problem.
    ASSERT_EQ(lines.size(), 3u) << run.Summary << run.Err;
    EXPECT_EQ(lines[0], "DANE: " + stale);
    EXPECT_EQ(lines[1].rfind("SMTP mx.stale.dane.test: 127.122.2.1 STARTTLS", 0), 0u);
    // The live certificate still matches the record that the validating resolvers give.
    EXPECT_NE(lines[1].find(", DANE 3 1 1 matches"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "Problem: DANE: " + stale);
    // The stale record is a problem, so the exit status is 3.
    EXPECT_EQ(run.Status, 3);

    const TRun json = Lookup("stale.dane.test", servers, true);
    const auto doc = nlohmann::json::parse(json.Out + json.Summary, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const auto& differences = doc["mail"]["dane"]["differences"];
    ASSERT_EQ(differences.size(), 1u) << doc["mail"]["dane"].dump(1);
    EXPECT_EQ(differences[0]["server"], "127.122.0.13");
    EXPECT_EQ(differences[0]["matches_live"], false);
    EXPECT_EQ(doc["mail"]["smtp"]["hosts"][0]["findings"][0]["code"], "dane-stale");
}

// A server that still names a host which does not answer, while the reference's does: mail
// sent through its answer is deferred for as long as it may keep it.
TEST_F(LiveHosts, AServerStillNamingAHostThatDoesNotAnswerIsNamedWithItsCacheTime) {
    const TRun run =
        LookupWith(*FCerts, "moved.smtp.test", {"127.122.0.1", "127.122.0.4", "127.122.0.5"});
    const std::vector<std::string> lines = SmtpLines(run);
    ASSERT_EQ(lines.size(), 4u) << run.Summary << run.Err;
    // mx.good comes from the current answer and is probed as usual.
    EXPECT_EQ(lines[0].rfind("SMTP mx.good.smtp.test: 127.122.1.1 STARTTLS, TLS 1.3", 0), 0u);
    // mx.gone from the old answer is also probed, so its unreachable line and problem appear.
    EXPECT_EQ(lines[1], "SMTP mx.gone.smtp.test: 127.122.1.99 unreachable");
    EXPECT_EQ(lines[2], "Problem: SMTP: mx.gone.smtp.test cannot be reached on any of its "
                        "addresses (Connection refused): mail to it is deferred");
    EXPECT_EQ(lines[3], "Problem: SMTP: 127.122.0.5 still names mx.gone.smtp.test, which does "
                        "not answer on port 25 while the reference's hosts do, cached for up to "
                        "1h more (until HH:MM UTC): mail sent through its answer is deferred");
}

// Of a domain's 20 mail hosts the 16 of lowest preference are talked to, each once, and the
// summary says so.
TEST_F(LiveHosts, OnlyTheSixteenHostsOfLowestPreferenceAreAsked) {
    // The plain peer's log also holds conversations from other tests in this suite, so EHLOs are
    // counted before and after rather than in total.
    const std::string log = FCerts->Folder() + "/127.122.1.7-25.log";
    const auto ehlos = [&] {
        std::ifstream in(log);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            // Counts only lines that begin with "EHLO ", one per conversation.
            n += line.rfind("EHLO ", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    const size_t before = ehlos();
    const TRun run = Lookup("many.smtp.test");
    // Exactly 16 new conversations: each asked host once, and none of h17 to h20.
    EXPECT_EQ(ehlos() - before, 16u);
    const std::vector<std::string> lines = SmtpLines(run);
    ASSERT_FALSE(lines.empty()) << run.Summary;
    // h1 has preference 1, the lowest, so its line comes first.
    EXPECT_EQ(lines.front(), "SMTP h1.many.smtp.test: 127.122.1.7 no STARTTLS");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("SMTP ", 0) == 0; }),
              16);
    EXPECT_EQ(run.Summary.find("SMTP h17.many.smtp.test"), std::string::npos);
    EXPECT_NE(run.Summary.find("Checked the 16 mail hosts of lowest preference of 20\n"),
              std::string::npos)
        << run.Summary;
}

// A host's problem makes the exit status 3 as any mail problem does; a warning leaves it.
TEST_F(LiveHosts, AHostsProblemMakesTheExitStatusThree) {
    // mx.plain's missing STARTTLS is only a warning, so warned.smtp.test still exits 0. mx.greet's
    // 554 refusal is a problem, giving 3.
    for (const auto& [domain, status] : {std::pair<std::string, int>{"clean.smtp.test", 0},
                                         {"warned.smtp.test", 0},
                                         {"broken.smtp.test", 3}}) {
        const TRun run = Lookup(domain);
        EXPECT_EQ(run.Status, status) << domain << "\n" << run.Summary << run.Err;
    }
}

// --no-smtp talks to no host; the options go with --mail only.
TEST_F(LiveHosts, NoSmtpSkipsTheConversationsAndTheOptionsNeedMail) {
    // No --tls-ca or --helo is given, since with --no-smtp no host is contacted.
    const TRun run = RunProgram({"--json", "--mail", "--no-smtp", "good.smtp.test", "127.122.0.1"});
    const auto doc = nlohmann::json::parse(run.Out + run.Summary, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["mail"]["smtp"]["asked"], false);
    EXPECT_TRUE(doc["mail"]["smtp"]["hosts"].empty());
    // --smtp-port asks that port instead: nothing listens on it here.
    const TRun other =
        RunProgram({"--mail", "--smtp-port", "2526", "good.smtp.test", "127.122.0.1"});
    // Without --timeout the program's own time limit applies. The port change alone is enough to
    // make mx.good unreachable.
    EXPECT_NE(other.Summary.find("SMTP mx.good.smtp.test: 127.122.1.1 unreachable\n"),
              std::string::npos)
        << other.Summary;
    // Each set must be rejected with status 2: --no-smtp without --mail, --smtp-port without
    // --mail, a --helo name with no dot, and port 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-smtp", "good.smtp.test", "127.122.0.1"},
          std::vector<std::string>{"--smtp-port", "2525", "good.smtp.test", "127.122.0.1"},
          std::vector<std::string>{"--mail", "--helo", "nodot", "good.smtp.test", "127.122.0.1"},
          std::vector<std::string>{"--mail", "--smtp-port", "0", "good.smtp.test",
                                   "127.122.0.1"}}) {
        const TRun bad = RunProgram(args);
        // Only the first argument is printed to tell the failing set apart.
        EXPECT_EQ(bad.Status, 2) << args[0] << bad.Err;
    }
}

} // namespace
