// --mail against scripted servers that try to make the checks do more than an honest set-up
// needs: an SPF include bomb, 300 mail hosts, thousands of SPF records from a minority, a DKIM
// key of 320,000 bits; and the SPF walk's choice of server when one does not recurse.

#include "DnsBytes.h"
#include "FakeNameServer.h"
#include "LookupRun.h"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace TestDns;

constexpr uint16_t TypeA = 1;
constexpr uint16_t TypeMx = 15;
constexpr uint16_t TypeTxt = 16;
constexpr uint16_t TypeTlsa = 52;
constexpr uint16_t FlagsRecursive = 0x8180;     // QR RD RA
constexpr uint16_t FlagsAuthoritative = 0x8500; // QR AA RD, no RA

// TXT RDATA: the text in strings of at most 255 bytes.
std::string TxtData(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size() || at == 0; at += 255) {
        const std::string part = text.substr(at, 255);
        out += static_cast<char>(part.size()) + part;
    }
    return out;
}

// A scripted zone: each name and type's RDATAs (any case of the name), NOERROR without records
// for the rest; names under refused get REFUSED.
struct TZone {
    std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> Records;
    std::string Refused;
    uint16_t Flags = FlagsRecursive;

    void Add(const std::string& name, uint16_t type, std::string rdata) {
        Records[{name, type}].push_back(std::move(rdata));
    }
    std::string Answer(const std::string& query) const {
        std::string name = QuestionName(query);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!Refused.empty() && name.size() >= Refused.size() &&
            name.compare(name.size() - Refused.size(), Refused.size(), Refused) == 0) {
            return Reply(query, {}, static_cast<uint16_t>((Flags & 0xFBF0) | 5));
        }
        std::vector<std::string> answers;
        const auto it = Records.find({name, QuestionType(query)});
        if (it != Records.end()) {
            for (const std::string& rdata : it->second) {
                answers.push_back(Record(Pointer(12), QuestionType(query), rdata));
            }
        }
        return Reply(query, answers, Flags);
    }
};

std::unique_ptr<TFakeNameServer> Serve(const std::string& address, TZone zone) {
    return std::make_unique<TFakeNameServer>(
        address,
        AnswerWith([zone = std::move(zone)](const std::string& q) { return zone.Answer(q); }));
}

// A domain that takes mail at one host with an address.
TZone MailDomain(const std::string& domain) {
    TZone z;
    z.Add(domain, TypeMx, MxData(10, "mx." + domain));
    z.Add("mx." + domain, TypeA, FromHex("C0 00 02 01"));
    return z;
}

// A sanitizer build costs time and shadow memory of its own: its bounds are wider by a factor
// that still tells a bounded run from the blow-ups they guard against (seconds and gigabytes).
#if defined(__SANITIZE_ADDRESS__)
constexpr long Slack = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long Slack = 4;
#else
constexpr long Slack = 1;
#endif
#else
constexpr long Slack = 1;
#endif
constexpr long MaxMiB = 64 * Slack;
constexpr long MaxMs = 1000 * Slack;

// The largest resident size of any tarnelo-lookup this test ran, in MiB.
long PeakChildMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss / 1024;
}

std::vector<std::string> LinesStarting(const std::string& text, const std::string& start) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(start, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::multiset<std::string> QueryNames(const TFakeNameServer& server, uint16_t type) {
    std::multiset<std::string> names;
    for (const std::string& q : server.Queries()) {
        if (QuestionType(q) == type) {
            names.insert(QuestionName(q));
        }
    }
    return names;
}

// bombK.test includes n1 K times, and each of n1 … n9 the next K times; n10 ends the chain: a
// receiver that counted every path would count K^10 lookups.
TEST(MailBounds, AnSpfIncludeBombIsCountedOnceAndStopsPastTen) {
    TZone zone;
    for (const int k : {6, 11}) {
        const std::string domain = "bomb" + std::to_string(k) + ".test";
        TZone d = MailDomain(domain);
        zone.Records.insert(d.Records.begin(), d.Records.end());
        for (int n = 0; n < 10; ++n) {
            std::string record = "v=spf1";
            for (int i = 0; i < k; ++i) {
                record += " include:n" + std::to_string(n + 1) + "." + domain;
            }
            zone.Add(n == 0 ? domain : "n" + std::to_string(n) + "." + domain, TypeTxt,
                     TxtData(record + " -all"));
        }
        zone.Add("n10." + domain, TypeTxt, TxtData("v=spf1 -all"));
    }
    const auto server = Serve("127.102.0.1", zone);
    for (const int k : {6, 11}) {
        const std::string domain = "bomb" + std::to_string(k) + ".test";
        const TRun run = RunProgram({"--mail", "--no-smtp", domain, "127.102.0.1"});
        EXPECT_EQ(run.Status, 3) << k << run.Summary << run.Err;
        const auto spf = LinesStarting(run.Summary, "Problem: SPF: ");
        ASSERT_EQ(spf.size(), 1U) << k << run.Summary;
        EXPECT_EQ(spf[0].rfind("Problem: SPF: more than 10 DNS lookups, where receivers stop: "
                               "include:n1." +
                                   domain + " (11 or more)",
                               0),
                  0U)
            << spf[0];
        EXPECT_LE(run.Ms, MaxMs) << k;
    }
    EXPECT_LE(PeakChildMiB(), MaxMiB);
    // Each name of the chain asked once per run, however often it is included.
    const auto asked = QueryNames(*server, TypeTxt);
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(asked.count("n" + std::to_string(n) + ".bomb11.test"), 1U) << n;
    }
}

// walk.test includes a name of another zone; 127.102.0.2 serves walk.test without recursion
// and refuses other.test, 127.102.0.3 recurses.
TEST(MailBounds, TheSpfWalkGoesThroughARecursiveServerAndSaysWhatItCouldNotCheck) {
    TZone zone = MailDomain("walk.test");
    zone.Add("walk.test", TypeTxt, TxtData("v=spf1 include:_spf.other.test mx -all"));
    zone.Add("_spf.other.test", TypeTxt, TxtData("v=spf1 ip4:192.0.2.0/24 -all"));
    TZone own = zone;
    own.Flags = FlagsAuthoritative;
    own.Refused = "other.test";
    const auto authoritative = Serve("127.102.0.2", own);
    const auto recursive = Serve("127.102.0.3", zone);

    const TRun both =
        RunProgram({"--mail", "--no-smtp", "walk.test", "127.102.0.2", "127.102.0.3"});
    EXPECT_TRUE(LinesStarting(both.Summary, "Warning: SPF").empty()) << both.Summary;
    EXPECT_TRUE(LinesStarting(both.Summary, "The SPF walk").empty()) << both.Summary;
    EXPECT_EQ(QueryNames(*recursive, TypeTxt).count("_spf.other.test"), 1U);
    EXPECT_EQ(QueryNames(*authoritative, TypeTxt).count("_spf.other.test"), 0U);

    const TRun alone = RunProgram({"--mail", "--no-smtp", "walk.test", "127.102.0.2"});
    EXPECT_EQ(LinesStarting(alone.Summary, "Warning: SPF: "),
              std::vector<std::string>{"Warning: SPF: include:_spf.other.test not checked: REFUSED "
                                       "at 127.102.0.2; at least 2 DNS lookups"})
        << alone.Summary;
    EXPECT_EQ(LinesStarting(alone.Summary, "The SPF walk went through 127.102.0.2, a server "
                                           "without recursion")
                  .size(),
              1U)
        << alone.Summary;
    const TRun json = RunProgram({"--json", "--mail", "--no-smtp", "walk.test", "127.102.0.2"});
    const auto doc = nlohmann::json::parse(json.Out + json.Summary, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.Out;
    std::vector<std::string> levels;
    for (const auto& f : doc["mail"]["spf"]["findings"]) {
        levels.push_back(f["level"].get<std::string>() + " " + f["code"].get<std::string>());
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"warning spf-unchecked", "note spf-walk-server"}));
}

// Three servers hand out 300 mail hosts, in reverse order, twenty to each preference: the 16
// checked are those of the lowest preference, the tie broken by name.
TEST(MailBounds, OnlyTheSixteenMailHostsOfLowestPreferenceAreChecked) {
    TZone zone;
    zone.Add("many.test", TypeTxt, TxtData("v=spf1 mx -all"));
    for (int i = 299; i >= 0; --i) {
        const std::string host = "h" + std::to_string(100 + i) + ".many.test";
        zone.Add("many.test", TypeMx, MxData(static_cast<uint16_t>(100 - i / 20), host));
        zone.Add(host, TypeA, FromHex("C0 00 02 01"));
    }
    std::vector<std::unique_ptr<TFakeNameServer>> servers;
    std::vector<std::string> args = {"--mail", "--no-smtp", "many.test"};
    for (const char* address : {"127.102.0.4", "127.102.0.5", "127.102.0.6"}) {
        servers.push_back(Serve(address, zone));
        args.emplace_back(address);
    }
    const TRun run = RunProgram(args);
    EXPECT_EQ(LinesStarting(run.Summary, "Checked the "),
              std::vector<std::string>{"Checked the 16 mail hosts of lowest preference of 300"})
        << run.Summary;
    EXPECT_LE(run.Ms, 5 * MaxMs);
    EXPECT_LE(PeakChildMiB(), MaxMiB);
    std::multiset<std::string> checked;
    for (int i = 280; i < 296; ++i) {
        checked.insert("h" + std::to_string(100 + i) + ".many.test");
    }
    std::multiset<std::string> tlsa;
    for (const std::string& host : checked) {
        tlsa.insert("_25._tcp." + host);
    }
    for (const auto& server : servers) {
        EXPECT_EQ(QueryNames(*server, TypeA), checked) << server->Address();
        EXPECT_EQ(QueryNames(*server, TypeTlsa), tlsa) << server->Address();
    }
    // --hosts alone looks up the same hosts, and says so.
    args.front() = "--hosts";
    args.erase(args.begin() + 1); // --no-smtp goes with --mail only
    const TRun hosts = RunProgram(args);
    EXPECT_EQ(LinesStarting(hosts.Summary, "Checked the "),
              std::vector<std::string>{"Checked the 16 mail hosts of lowest preference of 300"})
        << hosts.Summary;
    for (const auto& server : servers) {
        std::multiset<std::string> twice = checked;
        twice.insert(checked.begin(), checked.end());
        EXPECT_EQ(QueryNames(*server, TypeA), twice) << server->Address();
    }
}

// Four servers list 2,600 distinct SPF records each before five that agree on one: the five
// are the majority, and the four are said once each.
TEST(MailBounds, AMinorityWithThousandsOfRecordsLeavesTheReferenceAlone) {
    std::vector<std::unique_ptr<TFakeNameServer>> servers;
    std::vector<std::string> args = {"--mail", "--no-smtp", "crowd.test"};
    for (int s = 1; s <= 9; ++s) {
        TZone zone = MailDomain("crowd.test");
        if (s <= 4) {
            for (int i = 0; i < 2600; ++i) {
                const int n = s * 2600 + i;
                const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
                zone.Add("crowd.test", TypeTxt,
                         TxtData(std::string("v=spf1 ") + digits[n / 1296 % 36] +
                                 digits[n / 36 % 36] + digits[n % 36]));
            }
        } else {
            zone.Add("crowd.test", TypeTxt, TxtData("v=spf1 mx -all"));
        }
        const std::string address = "127.102.1." + std::to_string(s);
        servers.push_back(Serve(address, zone));
        args.push_back(address);
    }
    const TRun run = RunProgram(args);
    EXPECT_EQ(LinesStarting(run.Summary, "SPF: ").front().rfind("SPF: 5 of 9 servers agree", 0), 0U)
        << run.Summary;
    EXPECT_TRUE(LinesStarting(run.Summary, "Problem: SPF").empty()) << run.Summary;
    std::vector<std::string> want;
    for (int s = 1; s <= 4; ++s) {
        want.push_back("127.102.1." + std::to_string(s) +
                       " gave 2,600 SPF records; the first 64 are compared");
    }
    EXPECT_EQ(LinesStarting(run.Summary, "127.102.1."), want) << run.Summary;
}

// The policy host is often an alias of a provider's: its address is the one at the end of the
// CNAME, where the policy is fetched (here nothing listens).
TEST(MailBounds, ThePolicyHostIsFetchedAtTheEndOfItsAlias) {
    TZone zone = MailDomain("hosted.test");
    zone.Add("_mta-sts.hosted.test", TypeTxt, TxtData("v=STSv1; id=1"));
    TFakeNameServer server(
        "127.108.1.20", AnswerWith([zone](const std::string& q) {
            const std::string name = QuestionName(q);
            if (name != "mta-sts.hosted.test") {
                return zone.Answer(q);
            }
            std::vector<std::string> chain = {Record(Pointer(12), 5, Name("sts.provider.test"))};
            if (QuestionType(q) == TypeA) {
                chain.push_back(Record(Name("sts.provider.test"), TypeA, FromHex("7F 6C 01 15")));
            }
            return Reply(q, chain, FlagsRecursive);
        }));
    const TRun run =
        RunProgram({"--mail", "--no-smtp", "--timeout", "1000", "hosted.test", "127.108.1.20"});
    EXPECT_EQ(LinesStarting(run.Summary, "Problem: MTA-STS"),
              std::vector<std::string>{"Problem: MTA-STS: the policy "
                                       "https://mta-sts.hosted.test/.well-known/mta-sts.txt "
                                       "cannot be had: the connection to 127.108.1.21 was refused"})
        << run.Summary;
}

// A record hosted by a provider under an alias of the domain's name is the domain's record.
TEST(MailBounds, AMailRecordUnderAnAliasIsTheRecordAtItsEnd) {
    TZone zone = MailDomain("hosted.test");
    zone.Add("hosted.test", TypeTxt, TxtData("v=spf1 mx -all"));
    TFakeNameServer server(
        "127.108.1.22", AnswerWith([zone](const std::string& q) {
            if (QuestionName(q) != "_dmarc.hosted.test") {
                return zone.Answer(q);
            }
            return Reply(q,
                         {Record(Pointer(12), 5, Name("d.provider.test")),
                          Record(Name("d.provider.test"), TypeTxt, TxtData("v=DMARC1; p=reject"))},
                         FlagsRecursive);
        }));
    const TRun run =
        RunProgram({"--mail", "--no-smtp", "--timeout", "1000", "hosted.test", "127.108.1.22"});
    EXPECT_EQ(LinesStarting(run.Summary, "Problem: DMARC"), std::vector<std::string>{})
        << run.Summary;
    EXPECT_NE(run.Out.find("DMARC: \"v=DMARC1; p=reject\""), std::string::npos) << run.Out;
}

// A host listed at ten preferences is one host: it takes one of the sixteen places, looked up
// once, and the next hosts take the others.
TEST(MailBounds, AHostListedAgainTakesOnePlaceOfTheSixteen) {
    TZone zone;
    zone.Add("again.test", TypeTxt, TxtData("v=spf1 mx -all"));
    for (int p = 0; p < 10; ++p) {
        zone.Add("again.test", TypeMx, MxData(static_cast<uint16_t>(p), "mx.again.test"));
    }
    zone.Add("mx.again.test", TypeA, FromHex("C0 00 02 01"));
    std::multiset<std::string> checked = {"mx.again.test"};
    for (int i = 0; i < 20; ++i) {
        const std::string host = "h" + std::to_string(100 + i) + ".again.test";
        zone.Add("again.test", TypeMx, MxData(50, host));
        zone.Add(host, TypeA, FromHex("C0 00 02 02"));
        if (i < 15) {
            checked.insert(host);
        }
    }
    const auto server = Serve("127.108.1.10", zone);
    const TRun run = RunProgram({"--mail", "--no-smtp", "again.test", "127.108.1.10"});
    EXPECT_EQ(QueryNames(*server, TypeA), checked) << run.Summary;
    EXPECT_EQ(LinesStarting(run.Summary, "Problem: MX"),
              std::vector<std::string>{"Problem: MX: mx.again.test: the same host twice"})
        << run.Summary;
}

// Servers may hand out one RRset in any order (round-robin): the same 2,600 records, forwards,
// backwards and rotated, are one answer, whichever of them are compared.
TEST(MailBounds, TheSameThousandsOfRecordsInAnotherOrderAreTheSameAnswer) {
    std::vector<std::string> records;
    const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int n = 0; n < 2600; ++n) {
        records.push_back(TxtData(std::string("v=spf1 ") + digits[n / 1296 % 36] +
                                  digits[n / 36 % 36] + digits[n % 36]));
    }
    std::vector<std::unique_ptr<TFakeNameServer>> servers;
    std::vector<std::string> args = {"--mail", "--no-smtp", "crowd.test"};
    for (int s = 1; s <= 3; ++s) {
        std::vector<std::string> order = records;
        if (s == 2) {
            std::reverse(order.begin(), order.end());
        } else if (s == 3) {
            std::rotate(order.begin(), order.begin() + 1000, order.end());
        }
        TZone zone = MailDomain("crowd.test");
        for (std::string& r : order) {
            zone.Add("crowd.test", TypeTxt, std::move(r));
        }
        const std::string address = "127.108.1." + std::to_string(s);
        servers.push_back(Serve(address, zone));
        args.push_back(address);
    }
    const TRun run = RunProgram(args);
    EXPECT_EQ(LinesStarting(run.Summary, "SPF: "),
              std::vector<std::string>{"SPF: 3 of 3 servers agree"})
        << run.Summary;
    EXPECT_EQ(LinesStarting(run.Summary, "127.108.1.").size(), 3U) << run.Summary;
}

std::string Der(uint8_t tag, const std::string& content) {
    std::string length;
    if (content.size() < 0x80) {
        length = std::string(1, static_cast<char>(content.size()));
    } else {
        for (size_t n = content.size(); n > 0; n >>= 8) {
            length.insert(length.begin(), static_cast<char>(n & 0xFF));
        }
        length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
    }
    return std::string(1, static_cast<char>(tag)) + length + content;
}

std::string Base64(const std::string& bytes) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        n |= i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0;
        n |= i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
        out += digits[n >> 18 & 63];
        out += digits[n >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// An RSA SubjectPublicKeyInfo with a modulus of bits bits (all ones) and exponent 65537.
std::string RsaKey(size_t bits) {
    const std::string modulus = std::string(1, '\0') + std::string(bits / 8, '\xFF');
    const std::string rsa = Der(0x30, Der(0x02, modulus) + Der(0x02, FromHex("01 00 01")));
    const std::string algorithm =
        Der(0x30, Der(0x06, FromHex("2A 86 48 86 F7 0D 01 01 01")) + FromHex("05 00"));
    return Base64(Der(0x30, algorithm + Der(0x03, std::string(1, '\0') + rsa)));
}

TEST(MailBounds, AnRsaKeyPastWhatReceiversTakeIsRefusedQuickly) {
    TZone zone = MailDomain("keys.test");
    zone.Add("keys.test", TypeTxt, TxtData("v=spf1 mx -all"));
    zone.Add("huge._domainkey.keys.test", TypeTxt, TxtData("v=DKIM1; p=" + RsaKey(320000)));
    zone.Add("edge._domainkey.keys.test", TypeTxt, TxtData("v=DKIM1; p=" + RsaKey(16384)));
    const auto server = Serve("127.102.0.7", zone);
    const TRun run =
        RunProgram({"--mail", "--no-smtp", "--dkim", "huge,edge", "keys.test", "127.102.0.7"});
    EXPECT_EQ(LinesStarting(run.Summary, "Problem: DKIM: "),
              std::vector<std::string>{
                  "Problem: DKIM: selector huge: key of 320,000 bits: receivers refuse it"})
        << run.Summary << run.Err;
    EXPECT_LE(run.Ms, MaxMs);
    EXPECT_LE(PeakChildMiB(), MaxMiB);
}

// A selector's key name must fit in 255 bytes of wire form, as any name: 253 characters.
TEST(MailBounds, ASelectorThatMakesTooLongANameIsAUsageError) {
    const auto quiet = std::make_unique<TFakeNameServer>("127.102.0.8", Silent());
    const std::string domain = std::string(40, 'd') + "." + std::string(40, 'd') + ".test";
    const std::string label(63, 's');
    // 155 + "._domainkey." + 86 = 253 characters.
    const std::string fits = label + "." + label + "." + std::string(27, 's');
    const TRun over =
        RunProgram({"--mail", "--no-smtp", "--dkim", "ok," + fits + "x", domain, "127.102.0.8"});
    EXPECT_EQ(over.Status, 2);
    EXPECT_NE(over.Err.find("256 bytes long in wire form, over the 255 a name may have"),
              std::string::npos)
        << over.Err;
    EXPECT_TRUE(quiet->Queries().empty()) << "nothing is sent";
    const TRun edge = RunProgram({"--mail", "--no-smtp", "--dkim", fits, "--timeout", "200",
                                  "--tries", "1", domain, "127.102.0.8"});
    EXPECT_NE(edge.Status, 2) << edge.Err;
    EXPECT_FALSE(quiet->Queries().empty());
}

} // namespace
