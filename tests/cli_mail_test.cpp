// --mail against real servers on loopback: NSD serving a domain's whole mail set-up (one of
// them the zone before a move), tables of SPF chains and policy records, MTA-STS policies over
// HTTPS with a test CA, a domain that takes no mail.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "Kdig.h"
#include "LookupRun.h"
#include "PeerSuite.h"
#include "RealNameServer.h"
#include "SecureServers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Used only by the keys.rec.test row, whose k selector is expected to draw both dkim-short and
// dkim-testing.
const std::string Key1024 =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQD82ZPCMPtPndCmzIoKkUjaveizVRKYah1bFOEf8VYrOYSAG0DP0Mx1"
    "va3V0gXIwhNKcgFOnyTeLjTENFSV3slJ7iPZDc/gpGYSRqKvNcfDRFGiOdblqFOEAMnnapNhU/1+p2ks8E+IvkUv7Oo1"
    "OgMeEzZ/q8XeMg1LQHkBg+uA/wIDAQAB";
const std::string Key2048 =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwVpmMqPdsYsAiIEETF+DJltLNmcp6atIhh8LKv/AXiYd2JCP"
    "NXvBqwN5/u4hlRkKsXDgbMf6ut7oEWAlQKof1JK/9QehN2zsf/dSsuU2PyjQ/e2sFE79xwGRVbS8i39+qQ5vcitK4muM"
    "9z8SGYDbQhCMailrURg1t6sDjDdDWA1LtQZ4RBtUAtnqgJ4ab07Q6/wuea2VXAA64goRmGxhOhUF97N+pYco/3el+CWy"
    "R3PjPXvVb5rKJJ55DNUt81+J92F4innJzhZ2eNJDzKISNy8yLmLZflIzR3rtGga2mkKge/+Ra1D7+BOnl9PMVfN4ENHd"
    "0AMnppRUeyUE6EF63QIDAQAB";
// Published at shop.test's s2 selector with k=ed25519, beside the RSA key at s1, so DKIM compares
// a key of each kind across servers.
const std::string Ed25519 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// TXT data in zone-file form, in strings of at most split bytes.
std::string Txt(const std::string& text, size_t split = 200) {
    // Quoted character-strings joined by spaces, as a zone file reads them; for a 450-byte text
    // and split 200 this gives three strings of 200, 200 and 50 bytes.
    std::string out;
    // The at == 0 term makes an empty text still give one empty string, "\"\"", so the record is
    // never left without data.
    for (size_t at = 0; at < text.size() || at == 0; at += split) {
        out += (out.empty() ? "\"" : " \"") + text.substr(at, split) + "\"";
    }
    return out;
}

const char* const Soa = "@ SOA ns hostmaster 2 3600 600 86400 300\n@ NS ns\nns A 127.0.0.171\n";

// shop.test's set-up: spf and dmarc are what changed in the move, with a TTL of an hour; the
// DKIM key is the same, its strings split at split bytes.
std::string ShopZone(const std::string& spf, const std::string& dmarc, size_t split = 200) {
    // mx1 has only an IPv4 address and mx2 only an IPv6 one. The explicit 3600 on the SPF and
    // DMARC records is what the summaries report as "cached for up to 1h more". The split applies
    // only to s1's long key, so the old server, which uses 255, serves the same key in other
    // string boundaries; the tests still expect DKIM to agree.
    return Soa + std::string("@ MX 10 mx1\n@ MX 20 mx2\nmx1 A 192.0.2.1\nmx2 AAAA 2001:db8::2\n") +
           "@ 3600 TXT " + Txt(spf) + "\n@ 3600 TXT \"site-verification=abc\"\n" +
           "_spf TXT \"v=spf1 ip4:192.0.2.0/24 ~all\"\n" + "_dmarc 3600 TXT " + Txt(dmarc) +
           "\n_mta-sts TXT \"v=STSv1; id=20261217\"\n" +
           "_smtp._tls TXT \"v=TLSRPTv1; rua=mailto:tls@shop.test\"\n" + "s1._domainkey TXT " +
           Txt("v=DKIM1; k=rsa; p=" + Key2048, split) + "\n" + "s2._domainkey TXT " +
           Txt("v=DKIM1; k=ed25519; p=" + Ed25519) + "\nmta-sts A 127.0.0.174\n";
}

// Rows of a table zone: ROW.ZONE takes mail at mx.ROW.ZONE, whose address is known.
std::string Row(const std::string& row, const std::string& records) {
    // The given records are appended verbatim after the MX and A lines, so a row can add records
    // for other names under it.
    return row + " MX 10 mx." + row + "\nmx." + row + " A 192.0.2.9\n" + records;
}

// Each row is a name under spf.test holding one SPF shape; names in the records are relative to
// spf.test, while names inside SPF texts are spelled out in full.
std::string SpfZone() {
    std::string z = Soa;
    z += Row(
        "ok",
        "ok TXT \"v=spf1 include:a.ok.spf.test -all\"\na.ok TXT \"v=spf1 ip4:192.0.2.1 -all\"\n");
    z += Row("redirect", "redirect TXT \"v=spf1 redirect=_r.redirect.spf.test\"\n"
                         "_r.redirect TXT \"v=spf1 mx -all\"\n");
    // 1 + 3 + 3 + 3 + 4 terms that ask DNS along the chain.
    z += Row("deep", "deep TXT \"v=spf1 include:l1.deep.spf.test -all\"\n"
                     "l1.deep TXT \"v=spf1 a mx include:l2.deep.spf.test -all\"\n"
                     "l2.deep TXT \"v=spf1 a mx include:l3.deep.spf.test -all\"\n"
                     "l3.deep TXT \"v=spf1 a mx include:l4.deep.spf.test -all\"\n"
                     "l4.deep TXT \"v=spf1 a mx ptr exists:x.deep.spf.test -all\"\n");
    // n1, n2 and n3 have no records at all, so each include is missing. The row expects three
    // spf-include-missing findings and one spf-void.
    z += Row("void", "void TXT \"v=spf1 include:n1.void.spf.test include:n2.void.spf.test "
                     "include:n3.void.spf.test ip4:192.0.2.1 -all\"\n");
    // The include targets exist, with A records, but have no TXT. The row expects the same four
    // findings as void, so a name with other records counts like one with none.
    z += Row("nodata", "nodata TXT \"v=spf1 include:e1.nodata.spf.test include:e2.nodata.spf.test "
                       "include:e3.nodata.spf.test -all\"\ne1.nodata A 192.0.2.1\n"
                       "e2.nodata A 192.0.2.1\ne3.nodata A 192.0.2.1\n");
    // b and c include each other, so the walk would never end without loop detection; the expected
    // finding names b.loop.spf.test.
    z += Row("loop", "loop TXT \"v=spf1 include:b.loop.spf.test -all\"\n"
                     "b.loop TXT \"v=spf1 include:c.loop.spf.test -all\"\n"
                     "c.loop TXT \"v=spf1 include:b.loop.spf.test -all\"\n");
    // The target has a TXT record, but not an SPF one, which still counts as a missing include.
    z += Row("missing", "missing TXT \"v=spf1 include:nospf.missing.spf.test -all\"\n"
                        "nospf.missing TXT \"hello\"\n");
    // An include target that is an alias: receivers read the record at the end of the CNAME.
    z +=
        Row("alias", "alias TXT \"v=spf1 include:_spf.alias.spf.test -all\"\n"
                     "_spf.alias CNAME real.alias\nreal.alias TXT \"v=spf1 ip4:192.0.2.1 -all\"\n");
    // A /33 prefix is outside the 0 to 32 an IPv4 address allows.
    z += Row("syntax", "syntax TXT \"v=spf1 ip4:192.0.2.1/33 -all\"\n");
    z += Row("unknown", "unknown TXT \"v=spf1 foo:bar -all\"\n");
    // An unknown modifier (name=value) draws no finding, unlike the unknown mechanism of the row
    // above.
    z += Row("modifier", "modifier TXT \"v=spf1 mx custom=x -all\"\n");
    // A bare all takes the default + qualifier, so every sender passes.
    z += Row("plus", "plus TXT \"v=spf1 mx all\"\n");
    z += Row("neutral", "neutral TXT \"v=spf1 mx ?all\"\n");
    // Two v=spf1 records at one name draw spf-multiple.
    z += Row("two", "two TXT \"v=spf1 mx -all\"\ntwo TXT \"v=spf1 a -all\"\n");
    // The name has a TXT record but no SPF one.
    z += Row("none", "none TXT \"hello\"\n");
    // A line break that would start a finding line of its own.
    z += Row("hostile", "hostile TXT \"v=spf1 ip4:192.0.2.1\\010Problem: SPF: none -all\"\n");
    return z;
}

// Rows under rec.test for the DMARC, DKIM, TLS-RPT and MX checks; each row's expectations are in
// DmarcDkimAndTlsRptRecordsAreChecked and the tests after it.
std::string RecordsZone() {
    std::string z = Soa;
    // Puts the DMARC text at _dmarc.ROW, split as Txt splits it.
    const auto dmarc = [](const std::string& row, const std::string& text) {
        return "_dmarc." + row + " TXT " + Txt(text) + "\nrow TXT \"v=spf1 -all\"\n";
    };
    // A clean row: a DMARC policy of reject with a report address, and an RSA key at selector k.
    z += Row("fine", "fine TXT \"v=spf1 mx -all\"\n" +
                         dmarc("fine", "v=DMARC1; p=reject; rua=mailto:d@rec.test") +
                         "k._domainkey.fine TXT " + Txt("v=DKIM1; p=" + Key2048) + "\n");
    z += Row("monitor", "monitor TXT \"v=spf1 mx -all\"\n" + dmarc("monitor", "v=DMARC1; p=none"));
    // p=quarantine but sp=none with pct=50; the row expects dmarc-p-none and dmarc-pct, both as
    // warnings.
    z += Row("part", "part TXT \"v=spf1 mx -all\"\n" +
                         dmarc("part", "v=DMARC1; p=quarantine; sp=none; pct=50"));
    // A DMARC record without a p tag is a syntax problem.
    z += Row("nop", "nop TXT \"v=spf1 mx -all\"\n" + dmarc("nop", "v=DMARC1; rua=mailto:d@x.test"));
    // The record at _dmarc is not a DMARC one; the test checks that the finding quotes "hello".
    z += Row("other", "other TXT \"v=spf1 mx -all\"\n" + dmarc("other", "hello"));
    // Three selectors, one per DKIM case: k is in test mode (t=y), r's empty p= marks a revoked
    // key, and b's p= value is expected to draw dkim-syntax.
    z += Row("keys", "keys TXT \"v=spf1 mx -all\"\n" + dmarc("keys", "v=DMARC1; p=reject") +
                         "k._domainkey.keys TXT " + Txt("v=DKIM1; t=y; p=" + Key1024) + "\n" +
                         "r._domainkey.keys TXT \"v=DKIM1; p=\"\n" +
                         "b._domainkey.keys TXT \"v=DKIM1; p=bm90IGEga2V5\"\n");
    // A TLS-RPT report address with an ftp: scheme is expected to be a syntax problem.
    z += Row("rpt", "rpt TXT \"v=spf1 mx -all\"\n" + dmarc("rpt", "v=DMARC1; p=reject") +
                        "_smtp._tls.rpt TXT \"v=TLSRPTv1; rua=ftp://x.test\"\n");
    // \032 is the zone-file decimal escape for a space inside the label. The host has no address,
    // and the summary must show its name escaped the same way.
    z += "weird MX 10 a\\032b.weird\n";
    // "MX 0 ." is a null MX. The row also publishes an _mta-sts record, which the checks are
    // expected not to ask for.
    z += "nullmx MX 0 .\nnullmx TXT \"v=spf1 -all\"\n"
         "_dmarc.nullmx TXT \"v=DMARC1; p=reject\"\n_mta-sts.nullmx TXT \"v=STSv1; id=1\"\n";
    return z;
}

// All eight rows have the same DNS set-up, with two mail hosts and mta-sts at 127.0.0.174. What
// each row tests lies in the policy fetched from that address for its name, which is checked with
// the certificate.
std::string PolicyZone() {
    std::string z = Soa;
    for (const char* row :
         {"covered", "leftout", "testing", "broken", "missing", "html", "redirect", "big"}) {
        const std::string r = row;
        z += r + " MX 10 mx1." + r + "\n" + r + " MX 20 mx2." + r + "\nmx1." + r +
             " A 192.0.2.1\nmx2." + r + " A 192.0.2.2\n" + r + " TXT \"v=spf1 mx -all\"\n" +
             "_dmarc." + r + " TXT \"v=DMARC1; p=reject\"\n_mta-sts." + r +
             " TXT \"v=STSv1; id=1\"\n_smtp._tls." + r +
             " TXT \"v=TLSRPTv1; rua=mailto:t@x.test\"\n" + "mta-sts." + r + " A 127.0.0.174\n";
    }
    z += "untrusted MX 10 mx1.untrusted\nmx1.untrusted A 192.0.2.1\n"
         "_mta-sts.untrusted TXT \"v=STSv1; id=1\"\n"
         "_smtp._tls.untrusted TXT \"v=TLSRPTv1; rua=mailto:t@x.test\"\n"
         "mta-sts.untrusted A 127.0.0.175\nnopolicy MX 10 mx1.nopolicy\n"
         "mx1.nopolicy A 192.0.2.1\n_mta-sts.nopolicy TXT \"v=STSv1; id=1\"\n";
    return z;
}

// Two servers with today's zones, one with shop.test as it was before the move; the MTA-STS
// policies at 127.0.0.174 (certificate from the test CA) and .175 (from a CA no one trusts).
class MailSetUp : public TPeerSuite<MailSetUp> {
public:
    // .171 and .172 serve the same four zones; .173 serves only shop.test, as it was before the
    // move. The certificates are made before the peers, because each peer takes them.
    static void Start() {
        const std::string today = ShopZone("v=spf1 mx include:_spf.shop.test -all",
                                           "v=DMARC1; p=reject; rua=mailto:d@shop.test");
        const TRealNameServer::TZones zones = {{"shop.test", today},
                                               {"spf.test", SpfZone()},
                                               {"rec.test", RecordsZone()},
                                               {"policy.test", PolicyZone()}};
        FServers.push_back(std::make_unique<TRealNameServer>("127.0.0.171", zones));
        FServers.push_back(std::make_unique<TRealNameServer>("127.0.0.172", zones));
        FServers.push_back(std::make_unique<TRealNameServer>(
            "127.0.0.173",
            TRealNameServer::TZones{
                {"shop.test", ShopZone("v=spf1 a mx ?all", "v=DMARC1; p=none", 255)}}));
        FCerts = std::make_unique<TTestCertificates>();
        // Both policy peers run the same scripted program; the last argument picks the script, so
        // .175 serves with the untrusted certificate.
        FPeers.push_back(
            StartScriptedPeer("policy", "127.0.0.174", *FCerts, "", "/dev/null", "policy"));
        FPeers.push_back(StartScriptedPeer("policy", "127.0.0.175", *FCerts, "", "/dev/null",
                                           "policy-untrusted"));
    }

protected:
    // Stops everything in the reverse order of Start: peers, then name servers, then the
    // certificates.
    static void TearDownTestSuite() {
        FPeers.clear();
        FServers.clear();
        FCerts.reset();
    }

    // --mail --json for DOMAIN at the first server: the "mail" object.
    static nlohmann::json Mail(const std::string& domain, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--json", "--mail", "--no-smtp", "--tls-ca", FCerts->Ca()};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(domain);
        args.push_back("127.0.0.171");
        const TRun run = RunProgram(args);
        // Output and summary are parsed as one document. With exceptions off, a parse error gives
        // a discarded value instead of throwing.
        const auto doc = nlohmann::json::parse(run.Out + run.Summary, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << run.Out << run.Err;
        // On a failed parse, the EXPECT above records the failure and an empty object is returned,
        // leaving the caller's checks to fail on their own.
        return doc.is_discarded() ? nlohmann::json::object() : doc["mail"];
    }

    // The findings of one kind as "level code" words, in order; notes of how the checks went
    // (NSD does not recurse, say) aside.
    static std::vector<std::string> Codes(const nlohmann::json& mail, const char* kind) {
        std::vector<std::string> out;
        for (const auto& f : mail[kind]["findings"]) {
            // Notes describe how the checks went, not the records, so they vary with the server
            // and are left out of the comparison.
            if (f["level"] == "note") {
                continue;
            }
            out.push_back(f["level"].get<std::string>() + " " + f["code"].get<std::string>());
        }
        return out;
    }

    // Shared by every test of the suite: set up once in Start and released in TearDownTestSuite.
    static inline std::vector<std::unique_ptr<TRealNameServer>> FServers;
    static inline std::unique_ptr<TTestCertificates> FCerts;
    static inline std::vector<std::unique_ptr<TPeerProcess>> FPeers;
};

// What kdig +short says of a name's records at a server, one line each.
std::vector<std::string> KdigLines(const std::string& server, const std::string& name,
                                   const std::string& type) {
    // An empty answer gives an empty vector, matching a block with no line for that label.
    const std::string out = Kdig(server, type, name);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A block's lines that start with label, what follows it.
std::vector<std::string> Lines(const std::string& block, const std::string& label) {
    // For label "DKIM s1", the line "DKIM s1: \"v=DKIM1...\"" gives the quoted text after the
    // label and ": ".
    std::vector<std::string> out;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(label + ": ", 0) == 0) {
            out.push_back(line.substr(label.size() + 2));
        }
    }
    return out;
}

// Status 3 is expected because the old server at .173 disagrees on SPF and DMARC.
TEST_F(MailSetUp, EachServersRecordsAreWhatKdigSeesAndTheOldZoneIsNamed) {
    const std::vector<std::string> servers = {"127.0.0.171", "127.0.0.172", "127.0.0.173"};
    std::vector<std::string> args = {"--mail",   "--no-smtp",  "--dkim",   "s1,s2",
                                     "--tls-ca", FCerts->Ca(), "shop.test"};
    args.insert(args.end(), servers.begin(), servers.end());
    const TRun run = RunProgram(args);
    EXPECT_EQ(run.Status, 3) << run.Err << run.Summary;
    for (const std::string& server : servers) {
        // A server's block runs from its "DNS:" line to the next blank line; if there is none,
        // find gives npos and substr takes the rest of the output.
        const size_t start = run.Out.find("DNS: " + server + "\n");
        ASSERT_NE(start, std::string::npos) << run.Out;
        const std::string block = run.Out.substr(start, run.Out.find("\n\n", start) - start);
        std::vector<std::string> spf;
        // shop.test also has a site-verification TXT, so only the SPF texts are kept for the SPF
        // line.
        for (const std::string& t : KdigLines(server, "shop.test", "TXT")) {
            if (t.rfind("\"v=spf1", 0) == 0) {
                spf.push_back(t);
            }
        }
        EXPECT_EQ(Lines(block, "SPF"), spf) << block;
        const struct {
            const char* Label;
            const char* Name;
        } rows[] = {{"DMARC", "_dmarc.shop.test"},
                    {"MTA-STS", "_mta-sts.shop.test"},
                    {"TLS-RPT", "_smtp._tls.shop.test"},
                    {"DKIM s1", "s1._domainkey.shop.test"},
                    {"DKIM s2", "s2._domainkey.shop.test"}};
        for (const auto& row : rows) {
            EXPECT_EQ(Lines(block, row.Label), KdigLines(server, row.Name, "TXT"))
                << row.Label << " at " << server;
        }
        // No TLSA is published for mx1, and the block is expected to say so rather than leave the
        // line out.
        EXPECT_EQ(Lines(block, "TLSA _25._tcp.mx1.shop.test"), std::vector<std::string>{"(none)"});
    }
    const std::string summary = run.Summary;
    // The "1h more" in these lines comes from the 3600 TTL of ShopZone's SPF and DMARC records.
    for (const char* line :
         {"MX: 3 of 3 servers agree\n",
          "SPF: 2 of 3 servers agree; 127.0.0.173 differs, cached for up to 1h more\n",
          "  127.0.0.173: missing \"v=spf1 mx include:_spf.shop.test -all\"; extra \"v=spf1 a mx "
          "?all\"; cached for up to 1h more\n",
          "DMARC: 2 of 3 servers agree; 127.0.0.173 differs, cached for up to 1h more\n",
          "DKIM: 3 of 3 servers agree\n", "MTA-STS: 3 of 3 servers agree\n",
          "TLS-RPT: 3 of 3 servers agree\n", "DANE: not published\n"}) {
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
    }
    // The old zone's ?all raises no warning: two of three servers agree, so their answer is the
    // reference.
    EXPECT_EQ(summary.find("Problem: "), std::string::npos) << summary;
    EXPECT_EQ(summary.find("Warning: "), std::string::npos) << summary;

    // Without the old server the set-up is sound: every kind agrees and nothing is wrong.
    const TRun today = RunProgram({"--mail", "--no-smtp", "--dkim", "s1,s2", "--tls-ca",
                                   FCerts->Ca(), "shop.test", "127.0.0.171", "127.0.0.172"});
    EXPECT_EQ(today.Status, 0) << today.Summary << today.Err;
}

// The zone's own servers are the reference under --auth: a lone old resolver is no majority.
TEST_F(MailSetUp, UnderAuthTheZonesAnswerIsTheReference) {
    const TRun run = RunProgram({"--mail", "--no-smtp", "--auth", "--tls-ca", FCerts->Ca(),
                                 "shop.test", "127.0.0.173", "127.0.0.9"});
    EXPECT_EQ(run.Status, 3) << run.Summary << run.Err;
    // The AUTH line must come first in the output.
    EXPECT_EQ(run.Out.rfind("AUTH: ns.shop.test (127.0.0.171)  serial 2, TTL 300\n", 0), 0U)
        << run.Out;
    for (const char* line :
         {"SPF: 0 of 2 servers agree with the authoritative answer; 127.0.0.173 differs, cached "
          "for up to 1h more; no answer from 127.0.0.9\n",
          "TLS-RPT: 1 of 2 servers agree with the authoritative answer; no answer from "
          "127.0.0.9\n"}) {
        EXPECT_NE(run.Summary.find(line), std::string::npos) << line << "\n" << run.Summary;
    }
    // The old zone's ?all is no finding: its answer is not the reference.
    EXPECT_EQ(run.Summary.find("Warning: SPF"), std::string::npos) << run.Summary;
    // The silent server's block is the last one and holds nothing but its header.
    const size_t quiet = run.Out.find("DNS: 127.0.0.9\n");
    ASSERT_NE(quiet, std::string::npos);
    EXPECT_EQ(run.Out.substr(quiet), "DNS: 127.0.0.9\n\n") << "a silent server's block stays bare";
}

// With two servers, SPF and DMARC each get one answer per server; status 3 is expected.
TEST_F(MailSetUp, JsonHasOneVerdictPerKind) {
    const TRun run = RunProgram({"--json", "--mail", "--no-smtp", "--dkim", "s1", "--tls-ca",
                                 FCerts->Ca(), "shop.test", "127.0.0.171", "127.0.0.173"});
    EXPECT_EQ(run.Status, 3);
    const auto doc = nlohmann::json::parse(run.Out + run.Summary);
    const auto& mail = doc["mail"];
    for (const char* kind : {"mx", "spf", "dmarc", "dkim", "mta_sts", "tls_rpt", "dane"}) {
        ASSERT_TRUE(mail.contains(kind)) << kind;
        EXPECT_TRUE(mail[kind]["findings"].is_array()) << kind;
    }
    // Two servers, two answers: no majority, so no reference to check either.
    EXPECT_FALSE(mail["spf"]["agree"].get<bool>());
    EXPECT_TRUE(mail["mx"]["agree"].get<bool>());
    EXPECT_TRUE(mail["dkim"]["agree"].get<bool>());
    EXPECT_EQ(mail["spf"]["answering"], 2);
    EXPECT_EQ(mail["spf"]["agreeing"], 0) << "no reference, so none agrees with it";
    EXPECT_EQ(mail["dkim"]["reference"].size(), 1U);
    EXPECT_EQ(doc["servers"][1]["mail"]["spf"]["records"],
              nlohmann::json::array({"\"v=spf1 a mx ?all\""}));
    // 3600 is the explicit TTL of the old zone's _dmarc record.
    EXPECT_EQ(doc["servers"][1]["mail"]["dmarc"]["ttl"], 3600);
    EXPECT_EQ(doc["servers"][0]["mail"]["dkim"][0]["selector"], "s1");
}

TEST_F(MailSetUp, SpfChainsAreWalkedWithinTheirLimits) {
    const struct {
        const char* Row;
        std::vector<std::string> Codes;
        const char* Text; // in the first finding, when given
    } rows[] = {
        {"ok", {}, nullptr},
        {"redirect", {}, nullptr},
        {"alias", {}, nullptr},
        {"modifier", {}, nullptr},
        {"deep", {"problem spf-lookups"}, "more than 10 DNS lookups"},
        {"void",
         {"problem spf-include-missing", "problem spf-include-missing",
          "problem spf-include-missing", "problem spf-void"},
         nullptr},
        {"nodata",
         {"problem spf-include-missing", "problem spf-include-missing",
          "problem spf-include-missing", "problem spf-void"},
         nullptr},
        {"loop", {"problem spf-loop"}, "b.loop.spf.test"},
        {"missing", {"problem spf-include-missing"}, "nospf.missing.spf.test"},
        {"syntax", {"problem spf-syntax"}, "ip4:192.0.2.1/33"},
        {"unknown", {"problem spf-syntax"}, "foo:bar"},
        {"plus", {"problem spf-plus-all"}, nullptr},
        {"neutral", {"warning spf-neutral-all"}, nullptr},
        {"two", {"problem spf-multiple"}, nullptr},
        {"none", {"problem spf-none"}, nullptr},
    };
    // Each row gets its own run against the first server.
    for (const auto& row : rows) {
        const auto mail = Mail(std::string(row.Row) + ".spf.test");
        EXPECT_EQ(Codes(mail, "spf"), row.Codes) << row.Row << ": " << mail["spf"].dump();
        // The text is checked only when findings exist; a missing finding is already reported by
        // the EXPECT_EQ above.
        if (row.Text != nullptr && !mail["spf"]["findings"].empty()) {
            EXPECT_NE(mail["spf"]["findings"][0]["text"].get<std::string>().find(row.Text),
                      std::string::npos)
                << row.Row << ": " << mail["spf"]["findings"][0];
        }
    }
}

// One --dkim list, k,r,b, serves every row, so rows without those selectors are expected to report
// them missing.
TEST_F(MailSetUp, DmarcDkimAndTlsRptRecordsAreChecked) {
    const struct {
        const char* Row;
        const char* Kind;
        std::vector<std::string> Codes;
    } rows[] = {
        {"fine", "dmarc", {}},
        {"fine", "dkim", {}},
        {"monitor", "dmarc", {"warning dmarc-p-none"}},
        {"part", "dmarc", {"warning dmarc-p-none", "warning dmarc-pct"}},
        {"nop", "dmarc", {"problem dmarc-syntax"}},
        {"other", "dmarc", {"problem dmarc-none"}},
        {"keys",
         "dkim",
         {"warning dkim-short", "warning dkim-testing", "problem dkim-revoked",
          "problem dkim-syntax"}},
        {"rpt", "tls_rpt", {"problem tls-rpt-syntax"}},
    };
    for (const auto& row : rows) {
        const auto mail = Mail(std::string(row.Row) + ".rec.test", {"--dkim", "k,r,b"});
        std::vector<std::string> got = Codes(mail, row.Kind);
        std::vector<std::string> want = row.Codes;
        // fine.rec.test publishes only selector k.
        if (std::string(row.Kind) == "dkim" && std::string(row.Row) == "fine") {
            want = {"problem dkim-missing", "problem dkim-missing"}; // r and b are not there
        }
        // Compared as multisets, so the order of the findings does not matter, but their counts
        // do.
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                  std::multiset<std::string>(want.begin(), want.end()))
            << row.Row << " " << row.Kind << ": " << mail[row.Kind].dump();
    }
    const auto other = Mail("other.rec.test");
    EXPECT_NE(other["dmarc"]["findings"][0]["text"].get<std::string>().find("hello"),
              std::string::npos)
        << "it says what was found instead";
}

TEST_F(MailSetUp, MtaStsPoliciesAreFetchedWithTheCertificateChecked) {
    const struct {
        const char* Row;
        std::vector<std::string> Codes;
        const char* Text;
    } rows[] = {
        {"covered", {}, nullptr},
        {"leftout", {"problem mta-sts-mx"}, "mx2.leftout.policy.test"},
        {"testing", {"warning mta-sts-mx"}, "mx2.testing.policy.test"},
        {"broken", {"problem mta-sts-policy"}, "mode"},
        {"missing", {"problem mta-sts-policy"}, "HTTP status 404"},
        {"html", {"problem mta-sts-policy"}, "text/html"},
        {"redirect", {"problem mta-sts-policy"}, "HTTP status 301"},
        {"big", {"problem mta-sts-policy"}, "64 KiB"},
        {"untrusted", {"problem mta-sts-policy"}, "certificate"},
        {"nopolicy", {"problem mta-sts-policy"}, "has no address"},
    };
    for (const auto& row : rows) {
        // Each row runs twice, and must give the same findings with --insecure as without it.
        for (const char* insecure : {"", "--insecure"}) {
            // --insecure is for resolvers: a policy is trusted by its certificate or not at all.
            const auto mail = Mail(std::string(row.Row) + ".policy.test",
                                   *insecure != '\0' ? std::vector<std::string>{insecure}
                                                     : std::vector<std::string>{});
            EXPECT_EQ(Codes(mail, "mta_sts"), row.Codes) << row.Row << ": " << mail["mta_sts"];
            if (row.Text != nullptr && !mail["mta_sts"]["findings"].empty()) {
                EXPECT_NE(mail["mta_sts"]["findings"][0]["text"].get<std::string>().find(row.Text),
                          std::string::npos)
                    << row.Row << ": " << mail["mta_sts"]["findings"][0];
            }
        }
    }
    // No TLS-RPT record beside MTA-STS is a warning.
    const auto shop = Mail("untrusted.policy.test");
    EXPECT_TRUE(Codes(shop, "tls_rpt").empty());
}

// The hostile SPF text carries a byte 10 (line feed) in the middle.
TEST_F(MailSetUp, RecordTextsAreShownInPresentationForm) {
    const TRun run = RunProgram({"--mail", "--no-smtp", "hostile.spf.test", "127.0.0.171"});
    EXPECT_EQ(run.Status, 3);
    // In the output, the line feed is written as the escape \010, so the record stays on one line.
    EXPECT_NE(run.Out.find("\nSPF: \"v=spf1 ip4:192.0.2.1\\010Problem: SPF: none -all\"\n"),
              std::string::npos)
        << run.Out;
    EXPECT_NE(run.Summary.find("Problem: SPF: "), std::string::npos);
    // No summary line may begin with the text smuggled into the record.
    EXPECT_EQ(run.Summary.find("\nProblem: SPF: none"), std::string::npos) << run.Summary;
    EXPECT_NE(run.Summary.find("192.0.2.1\\010Problem"), std::string::npos) << run.Summary;
    // A host's name is shown as a name is, once.
    const TRun weird = RunProgram({"--mail", "--no-smtp", "weird.rec.test", "127.0.0.171"});
    // The name appears with its \032 escape written once, not escaped a second time.
    EXPECT_NE(weird.Summary.find("Problem: MX: a\\032b.weird.rec.test: no address"),
              std::string::npos)
        << weird.Summary;
}

TEST_F(MailSetUp, ADomainThatTakesNoMailIsAskedNoMore) {
    const TRun run = RunProgram({"--mail", "--no-smtp", "nullmx.rec.test", "127.0.0.171"});
    EXPECT_EQ(run.Status, 0) << run.Summary << run.Err;
    // The whole output: the null MX is shown as ".", and there are no MTA-STS, TLS-RPT or DANE
    // lines.
    EXPECT_EQ(run.Out, "DNS: 127.0.0.171\n.\nSPF: \"v=spf1 -all\"\n"
                       "DMARC: \"v=DMARC1; p=reject\"\n\n");
    EXPECT_NE(run.Summary.find("The domain accepts no mail (null MX).\n"), std::string::npos);
    const auto mail = Mail("nullmx.rec.test");
    // The mail-transport checks are skipped entirely for a domain that takes no mail, and the JSON
    // marks each as not asked.
    EXPECT_FALSE(mail["mta_sts"]["asked"].get<bool>());
    EXPECT_FALSE(mail["tls_rpt"]["asked"].get<bool>());
    EXPECT_FALSE(mail["dane"]["asked"].get<bool>());
}

TEST_F(MailSetUp, AWatchEndsOnlyWhenEveryKindAgrees) {
    // With the old server included, SPF and DMARC never agree, so the watch runs until --until
    // (2s) and ends with status 3.
    const TRun stale = RunProgram({"--mail", "--no-smtp", "--watch", "--interval", "1", "--until",
                                   "2s", "--tls-ca", FCerts->Ca(), "shop.test", "127.0.0.171",
                                   "127.0.0.172", "127.0.0.173"});
    EXPECT_EQ(stale.Status, 3) << "the MX records agree, SPF and DMARC do not";
    EXPECT_NE(stale.Summary.find(" 3 of 3 agree; servers still differ on SPF, DMARC\n"),
              std::string::npos)
        << stale.Summary;
    // Without --until, the watch ends only once every kind agrees, which the two current servers
    // do at once.
    const TRun fresh = RunProgram({"--mail", "--no-smtp", "--watch", "--tls-ca", FCerts->Ca(),
                                   "shop.test", "127.0.0.171", "127.0.0.172"});
    EXPECT_EQ(fresh.Status, 0) << fresh.Out;
}

// One scripted server: the domain's SPF record names three includes it never answers for.
TEST(MailQueries, EachServerIsAskedItsShareAndSilentIncludesAreNotVoid) {
    using namespace TestDns;
    // The handler returns the datagrams to send for each query; returning none leaves the query
    // unanswered.
    TFakeNameServer server(
        "127.0.0.176", [](const std::string& q) -> std::vector<TScriptedDatagram> {
            const std::string name = QuestionName(q);
            const uint16_t type = QuestionType(q);
            // Every include target lies under .inc., so all three time out instead of coming back
            // empty.
            if (name.find(".inc.") != std::string::npos) {
                return {};
            }
            if (type == 15) {
                return {{Reply(q, {Record(Pointer(12), 15, MxData(10, "mx.quiet.test"))})}};
            }
            // Only the domain's own name starts with "quiet.test"; _dmarc, _mta-sts and _smtp._tls
            // start with an underscore and get the empty reply below.
            if (type == 16 && name.rfind("quiet.test", 0) == 0) {
                const std::string spf = "v=spf1 include:a.inc.quiet.test include:b.inc.quiet.test "
                                        "include:c.inc.quiet.test -all";
                // One character-string: a length byte, then the text, which is under 255 bytes.
                return {{Reply(q, {Record(Pointer(12), 16,
                                          std::string(1, static_cast<char>(spf.size())) + spf)})}};
            }
            // Everything else, the host's A, AAAA and TLSA included, gets an empty NOERROR.
            return {{Reply(q, {})}};
        });
    // --tries 1 sends each include query once, so the count below holds, and --timeout 300 keeps
    // the three timeouts short.
    const TRun run = RunTool({"--json", "--mail", "--no-smtp", "--tries", "1", "--timeout", "300",
                              "quiet.test", "127.0.0.176"});
    const auto doc = nlohmann::json::parse(run.Out + run.Summary);
    for (const auto& f : doc["mail"]["spf"]["findings"]) {
        // An include that got no answer is unknown, not void or missing, so neither code may
        // appear.
        EXPECT_NE(f["code"], "spf-void") << f;
        EXPECT_NE(f["code"], "spf-include-missing") << f;
    }
    // MX; TXT of the domain, _dmarc, _mta-sts, _smtp._tls; A, AAAA and TLSA of the one host;
    // and, at this first server that answered, the three includes of the walk.
    EXPECT_EQ(server.Queries().size(), 1U + 4U + 3U + 3U);
}

// Each bad argument set must end with status 2 and name its mistake on stderr.
TEST(MailOptions, MistakesAreUsageErrors) {
    const struct {
        std::vector<std::string> Args;
        const char* Message;
    } rows[] = {
        {{"--dkim", "s1", "shop.test", "127.0.0.1"}, "it needs --mail"},
        {{"--mail", "-t", "A", "shop.test", "127.0.0.1"}, "it needs the type MX"},
        {{"--mail", "--dkim", "s1,,s2", "shop.test", "127.0.0.1"}, "an empty selector"},
        {{"--mail", "--dkim", "s1/x", "shop.test", "127.0.0.1"}, "is no selector"},
        {{"--mail", "--pane", "shop.test", "127.0.0.1"}, "--pane shows the window's pane only"},
        {{"--mail", ".", "127.0.0.1"}, "a domain below the root"},
    };
    for (const auto& row : rows) {
        const TRun run = RunTool(row.Args);
        EXPECT_EQ(run.Status, 2) << row.Message;
        EXPECT_NE(run.Err.find(row.Message), std::string::npos) << run.Err;
    }
}

} // namespace
