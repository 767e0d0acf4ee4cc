// The mail policy records' parsers and the checks one record allows, by tables of records.

#include "Dkim.h"
#include "Dmarc.h"
#include "Policies.h"
#include "Spf.h"
#include "TagList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// Keeps only the codes of findings, in the order the check gave them and with repeats, so a table
// row can compare a whole result with one vector equality.
std::vector<std::string> Codes(const std::vector<TMailFinding>& findings) {
    std::vector<std::string> codes;
    for (const TMailFinding& f : findings) {
        codes.push_back(f.Code);
    }
    return codes;
}

// The codes of findings, each checked to be a warning exactly when its code is one of warnings.
std::vector<std::string> LeveledCodes(const std::vector<TMailFinding>& findings,
                                      const std::vector<std::string>& warnings) {
    // Each finding is held to two rules before its code is kept: its level must follow the
    // warnings list, and its code must appear in MailCodes(). A code added to a check but not to
    // that table fails here.
    for (const TMailFinding& f : findings) {
        const bool warning = std::find(warnings.begin(), warnings.end(), f.Code) != warnings.end();
        EXPECT_EQ(f.Level, warning ? TMailLevel::Warning : TMailLevel::Problem) << f.Code;
        EXPECT_TRUE(std::any_of(MailCodes().begin(), MailCodes().end(),
                                [&](const TMailCodeInfo& c) { return f.Code == c.Code; }))
            << f.Code << " is not in the table the manual page lists";
    }
    // The codes are returned even when a level check failed, so the caller's own comparison still
    // reports any mismatch in the codes.
    return Codes(findings);
}

// A case with a null Value expects the tag to be absent. For example, the empty text parses as
// valid but has no "v". A case with a null Tag does no lookup at all.
TEST(TagLists, ParsedOrRefusedAsRfc6376Says) {
    struct TCase {
        const char* Text;
        bool Valid;
        const char* Tag;   // a tag to look up, when valid
        const char* Value; // its value
    };
    const TCase cases[] = {
        {"v=DMARC1; p=reject; rua=mailto:d@example.org", true, "rua", "mailto:d@example.org"},
        {"v=DMARC1;p=none;", true, "p", "none"},       // a trailing ";" is allowed
        {"  v = DKIM1 ;  k = rsa ", true, "k", "rsa"}, // white space around both sides
        {"v=DKIM1; p=MIGf MA0G\tCSqG", true, "p", "MIGf MA0G CSqG"}, // folded base64
        {"v=DKIM1; p=", true, "p", ""},    // an empty value (a revoked key)
        {"v=DMARC1; V=x", true, "V", "x"}, // names are case-sensitive
        {"", true, "v", nullptr},
        {"v=DMARC1; p=reject; p=none", false, nullptr, nullptr}, // a tag twice
        {"v=DMARC1;; p=none", false, nullptr, nullptr},          // nothing between two ";"
        {"v=DMARC1; reject", false, nullptr, nullptr},           // no "="
        {"v=DMARC1; 1p=reject", false, nullptr, nullptr},        // a name starts with a letter
        {"v=DMARC1; p-x=reject", false, nullptr, nullptr},       // "-" is no ALNUMPUNC
        {"v=DMARC1; p=re\x01ject", false, nullptr, nullptr},     // a control byte in a value
    };
    for (const TCase& c : cases) {
        const TTagList list = ParseTagList(c.Text);
        // The parser's Problem is streamed with the text, so a case that is wrongly accepted or
        // refused shows the reason the parser gave.
        EXPECT_EQ(list.Valid, c.Valid) << c.Text << ": " << list.Problem;
        if (c.Valid && c.Tag != nullptr) {
            const auto value = list.Find(c.Tag);
            // Presence is checked on its own first, so a missing tag and a tag with an empty value
            // stay apart: "p=" must be found with the value "", while "" must find no "v".
            EXPECT_EQ(value.has_value(), c.Value != nullptr) << c.Text;
            if (value && c.Value != nullptr) {
                EXPECT_EQ(*value, c.Value) << c.Text;
            }
        }
        // Every refusal must carry a reason.
        if (!c.Valid) {
            EXPECT_FALSE(list.Problem.empty()) << c.Text;
        }
    }
    // Two tags from two pairs: the last pair is neither dropped nor merged into the first.
    EXPECT_EQ(ParseTagList("v=DMARC1; p=reject").Tags.size(), 2u);
}

// Lookups is what LookupTerms() must count. By the cases, a, mx, include, ptr, exists and redirect
// each count one, while ip4, ip6, all, exp and unknown modifiers count none. For example, "ptr
// ptr:example.org exists:%{i}.bl.example -all" gives 3.
TEST(SpfRecords, TermsByTheGrammar) {
    struct TCase {
        const char* Text;
        bool Valid;
        int Lookups;
    };
    const TCase cases[] = {
        {"v=spf1 -all", true, 0},
        {"V=SPF1 MX -ALL", true, 1}, // any case
        {"v=spf1", true, 0},
        {"v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 a mx ~all", true, 2},
        {"v=spf1 a:mail.example.org/28//64 mx/24 -all", true, 2},
        {"v=spf1 include:_spf.example.org include:%{d}.spf.example.net ?all", true, 2},
        {"v=spf1 ptr ptr:example.org exists:%{i}.bl.example -all", true, 3},
        {"v=spf1 redirect=_spf.example.org", true, 1},
        {"v=spf1 exp=explain.example.org -all", true, 0}, // exp asks nothing
        {"v=spf1 foo=bar -all", true, 0},                 // an unknown modifier is ignored
        {"v=spf1  a   -all  ", true, 1},                  // runs of spaces
        {"v=spf1 ip5:192.0.2.1 -all", false, 0},          // an unknown mechanism
        {"v=spf1 *all", false, 0},                        // a bad qualifier
        {"v=spf1 ip4:192.0.2.0/33 -all", false, 0},       // a CIDR length past 32
        {"v=spf1 ip6:2001:db8::/129 -all", false, 0},     // past 128
        {"v=spf1 a/024 -all", false, 0},                  // a leading zero
        {"v=spf1 ip4:192.0.2 -all", false, 0},            // not an address
        {"v=spf1 include -all", false, 0},                // include needs a domain
        {"v=spf1 a: -all", false, 0},
        {"v=spf1 -all/8", false, 0},
        {"v=spf1 redirect=a.example redirect=b.example", false, 0}, // twice
        {"v=spf10 -all", false, 0},                                 // another version
        {"spf1 -all", false, 0},
    };
    for (const TCase& c : cases) {
        const TSpfRecord r = ParseSpf(c.Text);
        EXPECT_EQ(r.Valid, c.Valid) << c.Text << ": " << r.Problem;
        // Only valid records have their lookups compared; an invalid one only needs a non-empty
        // Problem.
        if (c.Valid) {
            EXPECT_EQ(r.LookupTerms(), c.Lookups) << c.Text;
        } else {
            EXPECT_FALSE(r.Problem.empty()) << c.Text;
        }
    }
    // Both CIDR lengths sit on one term: the domain is kept without them, and the IPv4 and IPv6
    // lengths are stored apart. Terms[0] is the "a" term, so the version is not stored among
    // Terms.
    const TSpfRecord dual = ParseSpf("v=spf1 a:mail.example.org/28//64");
    ASSERT_TRUE(dual.Valid);
    EXPECT_EQ(dual.Terms[0].Value, "mail.example.org");
    EXPECT_EQ(dual.Terms[0].Cidr4, 28);
    EXPECT_EQ(dual.Terms[0].Cidr6, 64);
    // Redirect() is dereferenced at once, so this record must yield a redirect term. Its Value is
    // the target without the "redirect=" prefix.
    EXPECT_EQ(ParseSpf("v=spf1 redirect=_spf.example.org").Redirect()->Value, "_spf.example.org");
}

// CheckSpfRecords gets every TXT string at one name. Only a string starting with "v=spf1" and then
// a space or the end counts as SPF, so "v=spf1mx -all" counts as none. A name used as a domain,
// such as "a:ptr.example.org", does not raise spf-ptr, while "?PTR:" does in any case.
TEST(SpfRecords, WhatOneNamesRecordsSayAlone) {
    struct TCase {
        std::vector<std::string> Txt;
        std::vector<std::string> Codes;
    };
    const TCase cases[] = {
        {{"v=spf1 mx -all"}, {}},
        {{"google-site-verification=abc", "v=spf1 mx ~all"}, {}}, // other TXT records are not SPF
        {{}, {"spf-none"}},
        {{"v=spf1mx -all"}, {"spf-none"}}, // no space after the version: not an SPF record
        {{"v=spf1 mx -all", "v=spf1 a -all"}, {"spf-multiple"}},
        {{"v=spf1 mx bogus -all"}, {"spf-syntax"}},
        {{"v=spf1 mx all"}, {"spf-plus-all"}}, // the default qualifier is "+"
        {{"v=spf1 +all"}, {"spf-plus-all"}},
        {{"v=spf1 mx ?all"}, {"spf-neutral-all"}},
        {{"v=spf1 ptr -all"}, {"spf-ptr"}},
        {{"v=spf1 ip4:192.0.2.1 ?PTR:example.org ~all"}, {"spf-ptr"}},
        {{"v=spf1 ptr ?all"}, {"spf-neutral-all", "spf-ptr"}},
        {{"v=spf1 a:ptr.example.org exists:ptr.example.org -all"}, {}}, // a name, no mechanism
    };
    for (const TCase& c : cases) {
        // Only spf-neutral-all and spf-ptr are warnings; spf-none, spf-multiple, spf-syntax and
        // spf-plus-all must come as problems. When both warnings arise, they come in the table's
        // order: neutral-all first, then ptr.
        EXPECT_EQ(LeveledCodes(CheckSpfRecords(c.Txt), {"spf-neutral-all", "spf-ptr"}), c.Codes)
            << (c.Txt.empty() ? "" : c.Txt.front());
    }
}

// The version must be the first tag, so "p=reject; v=DMARC1" counts as no DMARC record. p, sp and
// np are each judged alone: "p=quarantine; np=none; sp=none" yields dmarc-p-none twice, and
// "p=none; pct=50" yields both warnings in that order.
TEST(DmarcRecords, WhatTheRecordThatCountsSays) {
    struct TCase {
        std::vector<std::string> Txt;
        std::vector<std::string> Codes;
    };
    const TCase cases[] = {
        {{"v=DMARC1; p=reject; rua=mailto:d@example.org"}, {}},
        {{"v=DMARC1; p=quarantine; pct=100"}, {}},
        {{}, {"dmarc-none"}},
        {{"p=reject; v=DMARC1"}, {"dmarc-none"}}, // the version must come first
        {{"v=spf1 -all"}, {"dmarc-none"}},
        {{"v=DMARC1; p=reject", "v=DMARC1; p=none"}, {"dmarc-multiple"}},
        {{"v=DMARC1; rua=mailto:d@example.org"}, {"dmarc-syntax"}}, // p missing
        {{"v=DMARC1; p=block"}, {"dmarc-syntax"}},
        {{"v=DMARC1; p=reject; p=none"}, {"dmarc-syntax"}},
        {{"v=DMARC1; p=reject; pct=150"}, {"dmarc-syntax"}},
        {{"v=DMARC1; p=none"}, {"dmarc-p-none"}},
        {{"v=DMARC1; p=reject; sp=none"}, {"dmarc-p-none"}},
        {{"v=DMARC1; p=quarantine; np=none; sp=none"}, {"dmarc-p-none", "dmarc-p-none"}},
        {{"v=DMARC1; p=reject; pct=20"}, {"dmarc-pct"}},
        {{"v=DMARC1; p=none; pct=50"}, {"dmarc-p-none", "dmarc-pct"}},
    };
    for (const TCase& c : cases) {
        // dmarc-p-none and dmarc-pct are warnings; a missing, duplicate or ill-formed record is a
        // problem.
        EXPECT_EQ(LeveledCodes(CheckDmarcRecords(c.Txt), {"dmarc-p-none", "dmarc-pct"}), c.Codes)
            << (c.Txt.empty() ? "" : c.Txt.front());
    }
    // The finding for a TXT string that is not DMARC must say what it did not find, not just give
    // a code.
    const auto none = CheckDmarcRecords({"v=spf1 -all"});
    EXPECT_NE(none.front().Text.find("does not start with v=DMARC1"), std::string::npos)
        << "says what was found";
}

// Runs a walk to its end against names and their TXT records (a name not in the map does not
// exist); gives the findings and how many names were asked.
std::pair<std::vector<TMailFinding>, int>
Walk(const std::string& domain, const std::string& record,
     const std::map<std::string, std::vector<std::string>>& zone) {
    // The walk starts from the parsed record of domain and asks for names one round at a time
    // through Next() and Answer().
    TSpfWalk walk(domain, ParseSpf(record));
    int asked = 0;
    // The cap of 20 rounds ends the test even if Next() never returns an empty list. An empty list
    // is the walk's way of saying it is done.
    for (int round = 0; round < 20; ++round) {
        const std::vector<std::string> names = walk.Next();
        if (names.empty()) {
            break;
        }
        // Each name is answered as existing only when the zone holds it, and then with its TXT
        // strings; an unknown name gets false and no records. asked counts every name handed to
        // Answer.
        for (const std::string& n : names) {
            ++asked;
            const auto it = zone.find(n);
            walk.Answer(n, it != zone.end(),
                        it != zone.end() ? it->second : std::vector<std::string>{});
        }
    }
    return {walk.Findings(), asked};
}

TEST(SpfWalk, LimitsOfTheIncludeChain) {
    using V = std::vector<std::string>;
    // Five includes of two lookups each, and the top record's own mx: 16 in all.
    std::map<std::string, std::vector<std::string>> big;
    // The top record becomes "v=spf1 mx include:s0.example … include:s4.example". Each include
    // costs 3: itself plus the included record's a and mx. So 1 + 5 × 3 = 16.
    std::string top = "v=spf1 mx";
    for (int i = 0; i < 5; ++i) {
        const std::string name = "s" + std::to_string(i) + ".example";
        top += " include:" + name;
        big[name] = {"v=spf1 a mx -all"};
    }
    struct TCase {
        const char* Why;
        std::string Record;
        std::map<std::string, std::vector<std::string>> Zone;
        V Codes;
        int MaxAsked;
    };
    // MaxAsked is an upper bound. For example, "over 10 lookups" may ask at most the five include
    // names and never the targets of a or mx. In "a loop", a.example is not asked a second time,
    // so at most 2 names are asked. "three void lookups" adds one spf-void after the three
    // spf-include-missing findings.
    const TCase cases[] = {
        {"a short chain",
         "v=spf1 include:a.example -all",
         {{"a.example", {"v=spf1 ip4:192.0.2.1 -all"}}},
         {},
         1},
        {"over 10 lookups", top + " -all", big, {"spf-lookups"}, 5},
        {"a loop",
         "v=spf1 include:a.example -all",
         {{"a.example", {"v=spf1 include:b.example -all"}},
          {"b.example", {"v=spf1 include:a.example -all"}}},
         {"spf-loop"},
         2},
        {"an include of the domain itself",
         "v=spf1 include:shop.example -all",
         {},
         {"spf-loop"},
         0},
        {"an include that does not exist",
         "v=spf1 include:gone.example -all",
         {},
         {"spf-include-missing"},
         1},
        {"an include without SPF",
         "v=spf1 include:plain.example -all",
         {{"plain.example", {"hello"}}},
         {"spf-include-missing"},
         1},
        {"three void lookups",
         "v=spf1 include:x1.example include:x2.example include:x3.example -all",
         {},
         {"spf-include-missing", "spf-include-missing", "spf-include-missing", "spf-void"},
         3},
        {"a redirect is followed",
         "v=spf1 redirect=r.example",
         {{"r.example", {"v=spf1 include:gone.example -all"}}},
         {"spf-include-missing"},
         2},
        {"a redirect beside all is ignored", "v=spf1 -all redirect=gone.example", {}, {}, 0},
        {"a macro target is not asked", "v=spf1 include:%{d}.spf.example -all", {}, {}, 0},
    };
    for (const TCase& c : cases) {
        // Every walk starts at shop.example, which is why "include:shop.example" is a loop found
        // with no question asked.
        const auto [findings, asked] = Walk("shop.example", c.Record, c.Zone);
        EXPECT_EQ(Codes(findings), c.Codes) << c.Why;
        EXPECT_LE(asked, c.MaxAsked) << c.Why;
    }
    // The text lists each lookup-costing term of the top record in order, with the cost of an
    // include in parentheses: "(3)" is the include plus the a and mx it brings.
    const auto [over, asked] = Walk("shop.example", top + " -all", big);
    ASSERT_FALSE(over.empty());
    EXPECT_EQ(over[0].Text,
              "more than 10 DNS lookups, where receivers stop: mx, include:s0.example "
              "(3), include:s1.example (3), include:s2.example (3), "
              "include:s3.example (3), include:s4.example (3)");

    // However long the chain, at most 10 names are asked, each once.
    std::map<std::string, std::vector<std::string>> chain;
    // Record ci includes c(i+1) and c0, so every link both extends the chain and loops back to its
    // start. With 30 links, the walk must stop long before the end of the chain.
    for (int i = 0; i < 30; ++i) {
        chain["c" + std::to_string(i) + ".example"] = {"v=spf1 include:c" + std::to_string(i + 1) +
                                                       ".example include:c0.example -all"};
    }
    const auto [long_, longAsked] = Walk("shop.example", "v=spf1 include:c0.example -all", chain);
    // c0 appears in 29 records yet is asked at most once, and the chain's length does not raise
    // the count above 10. Some finding must remain; the test does not fix which one.
    EXPECT_EQ(longAsked, 10);
    EXPECT_FALSE(long_.empty());
}

// The reader accepts an ed25519 key only for "E32", always as 256 bits. For RSA it reads the bits
// from the digits after "K", so "K1024" gives 1024. Anything else, such as "garbage", does not
// read.
TEST(DkimRecords, KeysTheirSizesAndFlags) {
    using V = std::vector<std::string>;
    // Stands in for the key reader: "K<bits>" is an RSA key of that size.
    const TDkimKeyReader reader = [](const std::string& p, bool ed25519) {
        TDkimKey key;
        if (ed25519) {
            key.Valid = p == "E32";
            key.Bits = 256;
        } else if (p.size() > 1 && p[0] == 'K') {
            key.Valid = true;
            key.Bits = static_cast<unsigned>(std::stoul(p.substr(1)));
        }
        key.Problem = key.Valid ? "" : "the key does not read";
        return key;
    };
    struct TCase {
        std::vector<std::string> Txt;
        V Codes;
    };
    // By size, K512 gives dkim-weak, K1024 gives dkim-short and K2048 gives nothing. k=ed25519
    // with an RSA-shaped key is refused as syntax because the reader fails. t=s:y carries the
    // testing flag, while t=s alone raises nothing.
    const TCase cases[] = {
        {{"v=DKIM1; k=rsa; p=K2048"}, {}},
        {{"p=K4096"}, {}}, // v and k may be left out
        {{"v=DKIM1; k=ed25519; p=E32"}, {}},
        {{}, {"dkim-missing"}},
        {{"v=DKIM1; p=K2048", "v=DKIM1; p=K1024"}, {"dkim-multiple"}},
        {{"k=rsa; v=DKIM1; p=K2048"}, {"dkim-syntax"}}, // v must come first
        {{"v=DKIM2; p=K2048"}, {"dkim-syntax"}},
        {{"v=DKIM1; k=dsa; p=K2048"}, {"dkim-syntax"}},
        {{"v=DKIM1; k=rsa"}, {"dkim-syntax"}},
        {{"v=DKIM1; p=garbage"}, {"dkim-syntax"}},
        {{"v=DKIM1; k=ed25519; p=K2048"}, {"dkim-syntax"}},
        {{"v=DKIM1; p="}, {"dkim-revoked"}},
        {{"v=DKIM1; p=K512"}, {"dkim-weak"}},
        {{"v=DKIM1; p=K1024"}, {"dkim-short"}},
        {{"v=DKIM1; t=y; p=K2048"}, {"dkim-testing"}},
        {{"v=DKIM1; t=s:y; p=K1024"}, {"dkim-short", "dkim-testing"}},
        {{"v=DKIM1; t=s; p=K2048"}, {}},
    };
    for (const TCase& c : cases) {
        // The selector "s1" is given to the check, and every finding's text must start with
        // "selector s1: ". rfind at position 0 is a prefix test.
        const auto findings = CheckDkimRecords("s1", c.Txt, reader);
        EXPECT_EQ(LeveledCodes(findings, {"dkim-short", "dkim-testing"}), c.Codes)
            << (c.Txt.empty() ? "" : c.Txt.front());
        for (const TMailFinding& f : findings) {
            EXPECT_EQ(f.Text.rfind("selector s1: ", 0), 0u) << f.Text;
        }
    }
}

TEST(MtaStsAndTlsRpt, RecordsPoliciesAndPatterns) {
    using V = std::vector<std::string>;
    // By these cases, an id of letters and digits passes, one with "-" fails, one of 33 characters
    // fails, and an empty id fails. Two records yield mta-sts-syntax rather than a code of their
    // own.
    EXPECT_EQ(Codes(CheckMtaStsRecords({"v=STSv1; id=20261217T0100"})), V{});
    EXPECT_EQ(Codes(CheckMtaStsRecords({"v=STSv1; id=2026-12-17"})), V{"mta-sts-syntax"});
    EXPECT_EQ(Codes(CheckMtaStsRecords({"v=STSv1;"})), V{"mta-sts-syntax"});
    EXPECT_EQ(Codes(CheckMtaStsRecords({"v=STSv1; id=" + std::string(33, 'a')})),
              V{"mta-sts-syntax"});
    EXPECT_EQ(Codes(CheckMtaStsRecords({"v=STSv1; id=a", "v=STSv1; id=b"})), V{"mta-sts-syntax"});

    struct TPolicy {
        const char* Text;
        bool Valid;
    };
    // Both CRLF and LF line ends parse, and an unknown key such as "extra" is ignored. A max_age
    // of 31557600 is accepted but one more is refused. mode "none" needs no mx, but "enforce"
    // without one is refused, as are a missing version and a line without ":".
    const TPolicy policies[] = {
        {"version: STSv1\r\nmode: enforce\r\nmx: mail.example.org\r\nmx: *.example.net\r\n"
         "max_age: 604800\r\n",
         true},
        {"version: STSv1\nmode: none\nmax_age: 86400\n", true}, // none needs no mx
        {"version: STSv1\nmode: testing\nmx: a.example\nmax_age: 31557600\nextra: x\n", true},
        {"version: STSv1\nmode: enforce\nmx: a.example\nmax_age: 31557601\n", false},
        {"version: STSv1\nmode: strict\nmx: a.example\nmax_age: 1\n", false},
        {"mode: enforce\nmx: a.example\nmax_age: 1\n", false},
        {"version: STSv1\nmode: enforce\nmax_age: 1\n", false},
        {"version: STSv1\nmode enforce\n", false},
    };
    for (const TPolicy& p : policies) {
        EXPECT_EQ(ParseMtaStsPolicy(p.Text).Valid, p.Valid) << p.Text;
    }

    // Host comparison ignores case and a trailing dot on the host. "*." stands for exactly one
    // leftmost label, so neither a deeper host nor the bare parent matches. A pattern without "*"
    // must equal the host.
    EXPECT_TRUE(MatchesMxPattern("MAIL.example.org.", "mail.example.org"));
    EXPECT_TRUE(MatchesMxPattern("mx1.example.net", "*.example.net"));
    EXPECT_FALSE(MatchesMxPattern("a.mx1.example.net", "*.example.net")) << "one label only";
    EXPECT_FALSE(MatchesMxPattern("example.net", "*.example.net"));
    EXPECT_FALSE(MatchesMxPattern("mail.example.org", "example.org"));

    const TMtaStsPolicy enforce = ParseMtaStsPolicy(policies[0].Text);
    // A host that no mx pattern matches is reported and named in the text: a problem under mode
    // enforce, and the same code as a warning under mode testing.
    const auto left = CheckPolicyCoversHosts(enforce, {"mail.example.org", "mx2.example.org"});
    ASSERT_EQ(Codes(left), V{"mta-sts-mx"});
    EXPECT_EQ(left[0].Level, TMailLevel::Problem);
    EXPECT_NE(left[0].Text.find("mx2.example.org"), std::string::npos);
    const auto testing = CheckPolicyCoversHosts(ParseMtaStsPolicy(policies[2].Text), {"b.example"});
    ASSERT_EQ(Codes(testing), V{"mta-sts-mx"});
    EXPECT_EQ(testing[0].Level, TMailLevel::Warning);

    // The second argument tells whether MTA-STS is in use. rua may list mailto and https addresses
    // separated by ",", but ftp is refused. A record without rua is a syntax finding even when the
    // argument is false.
    EXPECT_EQ(Codes(CheckTlsRptRecords({"v=TLSRPTv1; rua=mailto:tls@example.org"}, true)), V{});
    EXPECT_EQ(Codes(CheckTlsRptRecords(
                  {"v=TLSRPTv1; rua=mailto:tls@example.org,https://r.example/tls"}, true)),
              V{});
    EXPECT_EQ(Codes(CheckTlsRptRecords({"v=TLSRPTv1; rua=ftp://r.example"}, true)),
              V{"tls-rpt-syntax"});
    EXPECT_EQ(Codes(CheckTlsRptRecords({"v=TLSRPTv1;"}, false)), V{"tls-rpt-syntax"});
    EXPECT_EQ(Codes(CheckTlsRptRecords({}, true)), V{"tls-rpt-missing"});
    EXPECT_EQ(Codes(CheckTlsRptRecords({}, false)), V{}) << "no MTA-STS, no TLS-RPT needed";
}

TEST(Dane, TlsaFieldsAndTheirSignatures) {
    using V = std::vector<std::string>;
    const std::string sha256(32, 'x');
    // By these cases, the first field accepts 3 and 2 but not 4, the second accepts 1 and 0 but
    // not 2, and the third accepts 1 and 2 but not 3. Data of 20 bytes with third field 1 is
    // refused, while 32 bytes passes.
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{3, 1, 1, sha256}}, true)), V{});
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{2, 0, 2, std::string(64, 'x')}}, true)), V{});
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{4, 1, 1, sha256}}, true)), V{"dane-syntax"});
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{3, 2, 1, sha256}}, true)), V{"dane-syntax"});
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{3, 1, 3, sha256}}, true)), V{"dane-syntax"});
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{3, 1, 1, std::string(20, 'x')}}, true)),
              V{"dane-syntax"});
    // The last argument tells whether the answer was signed: records without a signature give
    // dane-unsigned, while no records at all give nothing to report.
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {{3, 1, 1, sha256}}, false)),
              V{"dane-unsigned"});
    EXPECT_EQ(Codes(CheckTlsaRecords("mx.example", {}, false)), V{}) << "no TLSA, no DANE";
}

} // namespace
