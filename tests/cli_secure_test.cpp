// Resolvers over TLS and HTTPS, and what each says of DNSSEC: real peers on loopback (Unbound,
// Knot, scripted misbehaving ones), the program run as a user runs it.

#include "ExitStatus.h"
#include "Judge.h"
#include "LookupRun.h"
#include "PeerSuite.h"
#include "Secure.h"
#include "SecureServers.h"
#include "SignedVerdict.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace {

// shop.test has one MX, mx1.shop.test at 192.0.2.25. Every plain Unbound peer serves these same
// records, so any difference between servers comes from the channel alone.
const std::string ShopRecords = "  local-zone: \"shop.test.\" static\n"
                                "  local-data: \"shop.test. 300 IN MX 10 mx1.shop.test.\"\n"
                                "  local-data: \"mx1.shop.test. 300 IN A 192.0.2.25\"\n";

// All peers are started once for the suite. Addresses .191 to .194 differ only in their
// certificate, and nothing listens on .198.
class SecureTransports : public TPeerSuite<SecureTransports> {
public:
    static void Start() {
        // These are raw pointers freed in TearDownTestSuite; deleting the vector destroys each
        // TPeerProcess it owns.
        FCerts = new TTestCertificates();
        const auto unbound = [](const char* address, const char* kind) {
            return StartUnbound(address, FCerts->Cert(kind), FCerts->Key(kind), ShopRecords);
        };
        FPeers = new std::vector<std::unique_ptr<TPeerProcess>>();
        FPeers->push_back(unbound("127.0.0.191", "good"));
        FPeers->push_back(unbound("127.0.0.192", "other"));
        FPeers->push_back(unbound("127.0.0.193", "expired"));
        FPeers->push_back(unbound("127.0.0.194", "untrusted"));
        // The scripted peers at .195 (HTTPS) and .196 (TLS) forward to the good Unbound at .191.
        // The reuse test counts the lines of their count files as connections.
        FPeers->push_back(
            StartScriptedPeer("doh", "127.0.0.195", *FCerts, "127.0.0.191", CountFile("doh")));
        FPeers->push_back(
            StartScriptedPeer("dot", "127.0.0.196", *FCerts, "127.0.0.191", CountFile("dot")));
        // The stall peer has no upstream and, as the timeout case expects, takes the connection
        // but never completes a handshake.
        FPeers->push_back(StartScriptedPeer("stall", "127.0.0.197", *FCerts, "", CountFile("x")));
    }

protected:
    static void TearDownTestSuite() {
        delete FPeers;
        delete FCerts;
        // The count files live in /tmp, outside any test folder, so they are removed here by name.
        for (const char* kind : {"doh", "dot", "x"}) {
            std::filesystem::remove(CountFile(kind));
        }
    }
    static std::string CountFile(const std::string& kind) {
        return "/tmp/tarnelo-connections-" + kind;
    }
    static TTestCertificates* FCerts;
    static std::vector<std::unique_ptr<TPeerProcess>>* FPeers;
};

// Both start null and are set by Start.
TTestCertificates* SecureTransports::FCerts = nullptr;
std::vector<std::unique_ptr<TPeerProcess>>* SecureTransports::FPeers = nullptr;

TEST_F(SecureTransports, EveryFaultOfTheChannelIsItsOwnStatusWithItsReason) {
    struct TCase {
        const char* Server;
        const char* Status;
        const char* Reason; // a part of it; empty: none
    };
    // The https case on .192 only requires the address in its reason. The three ok cases, all
    // against .191, are the ones counted as agreeing below.
    const TCase cases[] = {
        {"tls://dns.test@127.0.0.191", "ok", ""},
        {"tls://127.0.0.191", "ok", ""}, // checked against the certificate's addresses
        {"https://127.0.0.191/dns-query", "ok", ""},
        {"tls://dns.test@127.0.0.192", "tls",
         "name mismatch: the certificate is for elsewhere.test"},
        {"https://127.0.0.192/dns-query", "tls", "127.0.0.192"},
        {"tls://dns.test@127.0.0.193", "tls", "the certificate expired on 2020-02-01"},
        {"tls://dns.test@127.0.0.194", "tls", "certificate is not trusted"},
        {"https://127.0.0.195/status/503", "http", "HTTP status 503"},
        {"https://127.0.0.195/status/404", "http", "HTTP status 404"},
        {"https://127.0.0.195/html", "http", "the content type is \"text/html\""},
        {"https://127.0.0.195/junk", "http", "not a DNS message for the question"},
        {"https://127.0.0.195/redirect", "http", "HTTP status 301"},
        {"https://127.0.0.195/big", "http", "longer than a DNS message"},
        {"tls://127.0.0.197", "timeout", ""}, // takes the connection, never shakes hands
        {"tls://127.0.0.198", "refused", ""},
        {"https://127.0.0.198/dns-query", "refused", ""},
    };
    // Every case's server is appended to one command line, so a single run and a single time limit
    // cover them all.
    std::vector<std::string> args = {"--json",   "--timeout",  "4000",
                                     "--tls-ca", FCerts->Ca(), "shop.test"};
    for (const TCase& c : cases) {
        args.push_back(c.Server);
    }
    const TRun run = RunProgram(args);
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_LT(run.Ms, 8000) << "one time limit for all, the stalled handshake included";
    const auto doc = nlohmann::json::parse(run.Out);
    // Results are keyed by the server string exactly as given, so each case finds its entry
    // whatever the output order.
    std::map<std::string, nlohmann::json> byServer;
    for (const auto& s : doc["servers"]) {
        byServer[s["server"]] = s;
    }
    for (const TCase& c : cases) {
        ASSERT_TRUE(byServer.count(c.Server)) << c.Server;
        const nlohmann::json& s = byServer[c.Server];
        EXPECT_EQ(s["status"], c.Status) << c.Server << ": " << s.dump();
        // The transport is read off the scheme: a "tls" prefix means tls, and anything else here
        // is https.
        EXPECT_EQ(s["transport"], std::string(c.Server).substr(0, 3) == "tls" ? "tls" : "https");
        // The reason is matched as a substring, so only the quoted part has to appear.
        if (*c.Reason != '\0') {
            EXPECT_NE(s.value("reason", "").find(c.Reason), std::string::npos)
                << c.Server << ": " << s.dump();
        }
        if (std::string(c.Status) == "ok") {
            ASSERT_EQ(s["records"].size(), 1u) << c.Server;
            EXPECT_EQ(s["records"][0]["host"], "mx1.shop.test") << c.Server;
        } else {
            EXPECT_TRUE(s["records"].empty()) << "a failed channel's answer is never used";
        }
    }
    // Only the three ok answers, all from .191, enter the agreement count; failed channels add
    // nothing to it.
    EXPECT_EQ(doc["summary"]["agreement"], 3);
    // insecure stays false because --insecure was not given.
    EXPECT_FALSE(doc["summary"]["insecure"]);
}

TEST_F(SecureTransports, WithoutTheTestCaNothingIsTrustedAndInsecureTrustsAll) {
    const std::vector<std::string> servers = {
        "tls://dns.test@127.0.0.191", "https://127.0.0.191/dns-query", "tls://dns.test@127.0.0.192",
        "tls://dns.test@127.0.0.193", "tls://dns.test@127.0.0.194"};
    // No --tls-ca is passed, so in this first run the test CA is unknown and every certificate
    // fails.
    std::vector<std::string> args = {"--timeout", "2000", "shop.test"};
    args.insert(args.end(), servers.begin(), servers.end());
    const TRun strict = RunProgram(args);
    EXPECT_EQ(strict.Status, 1);
    // Even the good certificate on .191 is reported as untrusted without the test CA.
    EXPECT_NE(strict.Summary.find("No answer: tls://dns.test@127.0.0.191 (certificate is not "
                                  "trusted)"),
              std::string::npos)
        << strict.Summary;
    // The --insecure notice must not appear while certificates are being checked.
    EXPECT_EQ(strict.Summary.find("not checked"), std::string::npos);

    // --insecure is put first and the other arguments are kept. All five servers, the mismatched
    // and expired ones included, then answer and agree.
    args.insert(args.begin(), "--insecure");
    const TRun insecure = RunProgram(args);
    EXPECT_EQ(insecure.Status, 0) << insecure.Err;
    EXPECT_NE(insecure.Summary.find("Agreement: 5 of 5 servers give the same mail hosts"),
              std::string::npos)
        << insecure.Summary;
    EXPECT_NE(insecure.Summary.find(
                  "Certificates of TLS and HTTPS servers were not checked (--insecure)\n"),
              std::string::npos);

    // An unreadable CA file is a usage error, exit status 2, reported on stderr.
    const TRun badCa = RunProgram({"--tls-ca", "/nonexistent.pem", "shop.test", servers[0]});
    EXPECT_EQ(badCa.Status, 2);
    EXPECT_NE(badCa.Err.find("cannot read --tls-ca file /nonexistent.pem"), std::string::npos);
}

TEST_F(SecureTransports, TheExtraQueriesOfHostsAndAWatchReuseConnections) {
    // The count files are reset so the counts below cover only this run.
    std::filesystem::remove(CountFile("dot"));
    std::filesystem::remove(CountFile("doh"));
    const TRun hosts = RunProgram({"--hosts", "--tls-ca", FCerts->Ca(), "shop.test",
                                   "tls://127.0.0.196", "https://127.0.0.195/dns-query"});
    EXPECT_EQ(hosts.Status, 0) << hosts.Err << hosts.Summary;
    EXPECT_NE(hosts.Out.find("mx1.shop.test  192.0.2.25"), std::string::npos) << hosts.Out;
    // Three queries each (MX, then A and AAAA at once). Over TLS they take turns on the MX's
    // connection; over HTTP/1.1 (this peer has no HTTP/2) the two at once may need two.
    EXPECT_EQ(LinesIn(CountFile("dot")), 1u);
    EXPECT_LE(LinesIn(CountFile("doh")), 2u);

    // Between the watch runs, only the file of the channel about to be measured is reset.
    std::filesystem::remove(CountFile("dot"));
    // Asking for a host the zone never returns keeps the watch polling once a second until the
    // three-second limit, so several rounds run and the exit status is 3.
    const TRun watch =
        RunProgram({"--watch", "--interval", "1", "--until", "3s", "--expect", "mx9.shop.test",
                    "--tls-ca", FCerts->Ca(), "shop.test", "tls://127.0.0.196"});
    EXPECT_EQ(watch.Status, 3) << "never the expected host";
    EXPECT_EQ(LinesIn(CountFile("dot")), 1u) << "one connection for every round";

    std::filesystem::remove(CountFile("doh"));
    const TRun overHttps =
        RunProgram({"--watch", "--interval", "1", "--until", "3s", "--expect", "mx9.shop.test",
                    "--tls-ca", FCerts->Ca(), "shop.test", "https://127.0.0.195/dns-query"});
    EXPECT_EQ(overHttps.Status, 3);
    EXPECT_EQ(LinesIn(CountFile("doh")), 1u) << "the HTTPS client's connection outlives a round";
}

TEST(SecureEntries, TheFormsAreCheckedAndTheWindowsListStaysPlain) {
    // Each string breaks the form one way: no host, a name over a host that is not an address, a
    // space in the name, no path, a space in the path, a fragment, port zero. Each must be refused
    // as a usage error.
    for (const char* bad :
         {"tls://", "tls://name@dns.test", "tls://bad name@127.0.0.1", "https://127.0.0.1",
          "https://127.0.0.1/a b", "https://h/p#f", "tls://127.0.0.1:0"}) {
        const TRun run = RunTool({"shop.test", bad});
        EXPECT_EQ(run.Status, 2) << bad;
        EXPECT_NE(run.Err.find("invalid server"), std::string::npos) << bad << run.Err;
    }
    // With no servers on the command line, the program reads dns.txt from the working folder this
    // object provides.
    const TTempWorkingFolder folder("tarnelo-secure-list");
    // The file has CRLF line ends, as a Windows-edited file would, and its second entry is a TLS
    // server, which this plain list may not hold.
    std::ofstream("dns.txt") << "127.0.0.191\r\ntls://127.0.0.191\r\n";
    const TRun run = RunTool({"shop.test"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("dns.txt is the window's list of plain servers"), std::string::npos)
        << run.Err;
}

// DKIM keys are read by GnuTLS in the module: real keys made by certtool.
TEST(SecureModule, DkimKeySizesAreReadByTheLibrary) {
    const TTempWorkingFolder folder("tarnelo-dkim-keys");
    // Generates an RSA key with certtool, extracts its public part, and returns only the base64
    // lines between the BEGIN and END lines of the .pub file.
    const auto publicKey = [](int bits) {
        const std::string name = "rsa" + std::to_string(bits);
        const std::string command = "certtool --generate-privkey --key-type=rsa --bits " +
                                    std::to_string(bits) + " --outfile " + name +
                                    ".key 2>/dev/null && certtool --pubkey-info --load-privkey " +
                                    name + ".key --outfile " + name + ".pub 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(name + ".pub");
        // The PEM block after certtool's description of the key.
        std::string base64;
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            // Any line starting with dashes toggles the state: a BEGIN line opens the block, and
            // any other dash line, such as END, closes it. Text before the block stays outside.
            if (line.rfind("-----", 0) == 0) {
                inside = line.find("BEGIN") != std::string::npos;
            } else if (inside) {
                base64 += line;
            }
        }
        return base64;
    };
    for (const int bits : {1024, 2048}) {
        unsigned got = 0;
        std::string reason;
        // Folded as a TXT record may carry it.
        std::string key = publicKey(bits);
        // A space at position 40 mimics a key split across TXT strings, and the read must still
        // succeed with the right size.
        key.insert(40, " ");
        // The second argument is false for these RSA keys and true for the Ed25519 cases below.
        EXPECT_TRUE(ReadDkimKeyBits(key, false, got, reason)) << reason;
        EXPECT_EQ(got, static_cast<unsigned>(bits));
    }
    unsigned got = 0;
    std::string reason;
    EXPECT_TRUE(ReadDkimKeyBits("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", true, got, reason))
        << reason; // RFC 8463's example key
    EXPECT_EQ(got, 256u);
    EXPECT_FALSE(ReadDkimKeyBits("bm90IGEga2V5", false, got, reason)) << "not a key";
    EXPECT_FALSE(ReadDkimKeyBits("!!!", false, got, reason));
    EXPECT_FALSE(ReadDkimKeyBits("AAAA", true, got, reason)) << "an Ed25519 key is 32 bytes";
}

TEST(SecureModule, APlainLookupLoadsNeitherTlsNorHttpsLibraries) {
    // LD_DEBUG's list of libraries is the loader's own account.
    const std::string command = std::string("LD_DEBUG=libs ") + TARNELO_LOOKUP +
                                " --timeout 100 example.test 127.0.0.199 2>&1";
    std::string seen;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        // Reads until fread returns 0, then pclose waits for the child.
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, p)) > 0;) {
            seen.append(chunk, got);
        }
        ::pclose(p);
    }
    // This guards against a vacuous pass: if LD_DEBUG printed nothing, the absence of the library
    // names below would prove nothing.
    ASSERT_NE(seen.find("calling init"), std::string::npos) << "the loader spoke";
    // The names are matched anywhere in the trace, so any mention fails, not only an actual load.
    for (const char* library : {"libgnutls", "libcurl", "tarnelo-secure"}) {
        EXPECT_EQ(seen.find(library), std::string::npos) << library;
    }
}

// DNSSEC as each resolver sees it: Knot signs two zones; one Unbound validates (with the right
// trust anchor for signed.test, a wrong one for bogus.test), another does not.
class Dnssec : public TPeerSuite<Dnssec> {
public:
    static void Start() {
        FCerts = new TTestCertificates();
        // Both zones share this text: an MX to mx1 and a TLSA 3 1 1 record for port 25 on mx1. The
        // DANE test expects that record back with its hex in upper case.
        const std::string zone = "@ IN SOA ns1 hostmaster 1 3600 600 86400 300\n"
                                 "@ IN NS ns1\nns1 IN A 127.0.0.181\n@ IN MX 10 mx1\n"
                                 "mx1 IN A 192.0.2.25\n_25._tcp.mx1 IN TLSA 3 1 1 "
                                 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                                 "\n";
        // Knot at .181 signs both zones. The "3d" matches the three days the expiry test expects
        // to see remaining.
        FKnot =
            new TSigningServer("127.0.0.181", {"signed.test", "bogus.test"}, {zone, zone}, "3d");
        // Flipping the last digit of bogus.test's DS gives a trust anchor that matches no key, so
        // the validating Unbound rejects that zone as bogus.
        std::string wrong = FKnot->Ds("bogus.test");
        wrong.back() = wrong.back() == '0' ? '1' : '0';
        // The stub zones send both names straight to Knot at .181.
        const std::string stubs = "stub-zone:\n  name: \"signed.test\"\n  stub-addr: 127.0.0.181\n"
                                  "stub-zone:\n  name: \"bogus.test\"\n  stub-addr: 127.0.0.181\n";
        FPeers = new std::vector<std::unique_ptr<TPeerProcess>>();
        // .182 validates (true) with the correct and the wrong anchor and serves TLS with the good
        // certificate. .183 gets only the stubs and does not validate.
        FPeers->push_back(StartUnbound("127.0.0.182", FCerts->Cert("good"), FCerts->Key("good"),
                                       "  trust-anchor: \"" + FKnot->Ds("signed.test") +
                                           "\"\n  trust-anchor: \"" + wrong + "\"\n" + stubs,
                                       true));
        FPeers->push_back(
            StartUnbound("127.0.0.183", FCerts->Cert("good"), FCerts->Key("good"), stubs, false));
    }

protected:
    static void TearDownTestSuite() {
        delete FPeers;
        delete FKnot;
        delete FCerts;
    }
    static TTestCertificates* FCerts;
    static TSigningServer* FKnot;
    static std::vector<std::unique_ptr<TPeerProcess>>* FPeers;
};

TTestCertificates* Dnssec::FCerts = nullptr;
TSigningServer* Dnssec::FKnot = nullptr;
std::vector<std::unique_ptr<TPeerProcess>>* Dnssec::FPeers = nullptr;

TEST_F(Dnssec, TheValidatingServerIsMarkedAndTheOtherNamed) {
    const TRun run = RunTool({"signed.test", "127.0.0.182", "127.0.0.183"});
    EXPECT_EQ(run.Status, 0) << run.Err << run.Summary;
    // Only the validating server's header carries a DNSSEC mark; .183 is named in the DNSSEC lines
    // instead.
    EXPECT_EQ(run.Out, "DNS: 127.0.0.182  (DNSSEC: validated)\nmx1.signed.test\n\n"
                       "DNS: 127.0.0.183\nmx1.signed.test\n\n");
    EXPECT_EQ(run.Dnssec, "DNSSEC: the zone is signed; 1 of 2 servers validate it\n"
                          "DNSSEC: not validated by 127.0.0.183\n");

    const TRun json = RunTool({"--json", "signed.test", "127.0.0.182", "127.0.0.183"});
    const auto doc = nlohmann::json::parse(json.Out);
    EXPECT_EQ(doc["servers"][0]["validated"], true);
    EXPECT_EQ(doc["servers"][1]["validated"], false);
    EXPECT_EQ(doc["summary"]["dnssec"]["signed"], true);
    EXPECT_EQ(doc["summary"]["dnssec"]["not_validating"], nlohmann::json({"127.0.0.183"}));
}

TEST_F(Dnssec, ABrokenSignatureIsBogusWhereItIsValidated) {
    const TRun run = RunTool({"bogus.test", "127.0.0.182", "127.0.0.183"});
    EXPECT_EQ(run.Status, 3) << "its users cannot resolve the domain: a problem";
    EXPECT_EQ(run.Out, "DNS: 127.0.0.182  (DNSSEC: bogus)\nmx1.bogus.test\n\n"
                       "DNS: 127.0.0.183\nmx1.bogus.test\n\n")
        << "the answer asked without checking is shown";
    // A bogus answer is not a failed channel, so .182 must not be listed among the servers without
    // an answer.
    EXPECT_EQ(run.Summary.find("No answer: 127.0.0.182"), std::string::npos) << run.Summary;
    EXPECT_NE(run.Dnssec.find("; bogus at 127.0.0.182 (its users cannot resolve bogus.test)\n"),
              std::string::npos)
        << run.Dnssec;
    const auto doc = nlohmann::json::parse(RunTool({"--json", "bogus.test", "127.0.0.182"}).Out);
    EXPECT_EQ(doc["servers"][0]["status"], "bogus");
}

// DANE counts only where a resolver vouches for the TLSA records: the same signed records are
// a problem through a resolver that does not validate.
TEST_F(Dnssec, TlsaRecordsCountOnlyWhenValidated) {
    // The same domain is asked through the validating resolver over TLS and through the plain
    // non-validating one. The reference TLSA record is the same both times, and only the validated
    // flag and the findings differ.
    for (const bool validating : {true, false}) {
        // The validating resolver over TLS: --mail asks every channel alike.
        const TRun run =
            RunProgram({"--json", "--mail", "--no-smtp", "--tls-ca", FCerts->Ca(), "signed.test",
                        validating ? "tls://dns.test@127.0.0.182" : "127.0.0.183"});
        const auto doc = nlohmann::json::parse(run.Out + run.Summary);
        const auto& dane = doc["mail"]["dane"];
        // The TLSA data is expected in upper-case hex, whatever case the zone file used.
        EXPECT_EQ(dane["reference"],
                  nlohmann::json::array({"mx1.signed.test: 3 1 1 0123456789ABCDEF"
                                         "0123456789ABCDEF0123456789ABCDEF"
                                         "0123456789ABCDEF"}));
        EXPECT_EQ(doc["servers"][0]["mail"]["dane"][0]["validated"], validating);
        if (validating) {
            EXPECT_EQ(dane["findings"], nlohmann::json::array()) << dane;
        } else {
            ASSERT_EQ(dane["findings"].size(), 1U) << dane;
            EXPECT_EQ(dane["findings"][0]["code"], "dane-unsigned");
            EXPECT_EQ(run.Status, 3);
        }
    }
}

TEST_F(Dnssec, TheWalkGoesThroughAResolverOverTls) {
    // The walk to the authoritative servers goes through .182 over TLS, while .183 remains the one
    // server whose answer is compared.
    const TRun run = RunProgram({"--auth-via", "tls://dns.test@127.0.0.182", "--tls-ca",
                                 FCerts->Ca(), "signed.test", "127.0.0.183"});
    EXPECT_EQ(run.Status, 0) << run.Err << run.Summary;
    EXPECT_NE(run.Out.find("AUTH: ns1.signed.test (127.0.0.181)"), std::string::npos) << run.Out;
    EXPECT_NE(run.Summary.find("Agreement: 1 of 1 servers give the authoritative answer"),
              std::string::npos);
}

TEST_F(Dnssec, SignaturesRunningOutWithinAWeekAreSaidUnderAuth) {
    // --auth is what brings the expiry line. The zone was signed with three days to run, so the
    // time left prints as 3d, or as 2d 20h to 2d 23h once some hours have passed.
    const TRun run = RunTool({"--auth", "signed.test", "127.0.0.182"});
    EXPECT_EQ(run.Status, 0) << run.Err << run.Summary;
    EXPECT_TRUE(std::regex_search(
        run.Dnssec, std::regex("^Signatures expire in (3d|2d 2[0-3]h) \\(RRSIG MX by key [0-9]+, "
                               "algorithm 13\\)\n")))
        << run.Dnssec;
    EXPECT_NE(run.Dnssec.find("DNSSEC: the zone is signed; 1 of 1 servers validate it\n"),
              std::string::npos);
}

// The dates of the zone's signatures, as the judge reads them: the nearest expiry counts, in
// serial arithmetic, and only a past one is a problem.
TEST(DnssecDates, ExpiredSoonAndFar) {
    const long long now = 1800000000; // 2027-01-15
    struct TCase {
        long long ExpiresIn;
        bool Soon;
        bool Expired;
        int Exit;
    };
    // 7*86400 - 1 is soon but exactly 7*86400 is not, so soon means strictly under a week, and 60
    // s is still soon. -1 is already expired and gives exit 3.
    const TCase cases[] = {
        {30 * 86400, false, false, 0}, {7 * 86400 - 1, true, false, 0},
        {7 * 86400, false, false, 0},  {60, true, false, 0},
        {-1, false, true, 3},          {-40 * 86400, false, true, 3},
    };
    for (const TCase& c : cases) {
        // A later signature of the same RRset does not hide the one that runs out first.
        const TFindings f =
            JudgeSignedAnswer({{15, 13, 1, 0, static_cast<uint32_t>(now + c.ExpiresIn + 86400)},
                               {15, 13, 2, 0, static_cast<uint32_t>(now + c.ExpiresIn)}},
                              now);
        EXPECT_TRUE(f.Dnssec.Signed);
        EXPECT_EQ(f.Dnssec.First.KeyTag, 2) << c.ExpiresIn;
        // ExpiresInS is the signed distance from now, negative once the expiry has passed.
        EXPECT_EQ(f.Dnssec.ExpiresInS, c.ExpiresIn);
        EXPECT_EQ(f.Dnssec.ExpiresSoon, c.Soon) << c.ExpiresIn;
        EXPECT_EQ(f.Dnssec.Expired, c.Expired) << c.ExpiresIn;
        EXPECT_EQ(ExitStatusOf(f), c.Exit) << c.ExpiresIn;
    }
}

} // namespace
