// The SPF walk without I/O: names answered from a table, some refused, the chains a hostile
// zone can build.

#include "Spf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// The codes of findings, each checked to be a warning exactly when its code is one of warnings,
// and to be listed where the manual page lists them from.
std::vector<std::string> LeveledCodes(const std::vector<TMailFinding>& findings,
                                      const std::vector<std::string>& warnings) {
    std::vector<std::string> codes;
    for (const TMailFinding& f : findings) {
        // A finding is a warning exactly when its code is in warnings; every other finding must be
        // a problem.
        const bool warning = std::find(warnings.begin(), warnings.end(), f.Code) != warnings.end();
        EXPECT_EQ(f.Level, warning ? TMailLevel::Warning : TMailLevel::Problem) << f.Code;
        // Every code must also appear in MailCodes().
        EXPECT_TRUE(std::any_of(MailCodes().begin(), MailCodes().end(),
                                [&](const TMailCodeInfo& c) { return f.Code == c.Code; }))
            << f.Code;
        codes.push_back(f.Code);
    }
    return codes;
}

// A walk from the top record of zone["top.example"] through the names of zone, each name's TXT
// records; a name in refused brings no answer, one in neither does not exist.
struct TSpfWalked {
    std::vector<TMailFinding> Findings;
    int Lookups = 0;
    std::vector<std::string> Asked;
};
TSpfWalked WalkZone(const std::map<std::string, std::vector<std::string>>& zone,
                    const std::vector<std::string>& refused = {}) {
    // zone.at throws if the zone has no top.example entry; only the first record there is parsed
    // as the top record.
    TSpfWalk walk("top.example", ParseSpf(zone.at("top.example").front()));
    TSpfWalked out;
    // Next hands out the names the walk needs next, and an empty batch ends the walk.
    for (auto names = walk.Next(); !names.empty(); names = walk.Next()) {
        for (const std::string& name : names) {
            out.Asked.push_back(name);
            const auto it = zone.find(name);
            // Refusal is checked first, so a refused name gets no answer even when the zone holds
            // records for it.
            if (std::find(refused.begin(), refused.end(), name) != refused.end()) {
                walk.Unanswered(name, {"REFUSED", 0, "", "127.0.0.11"});
            } else {
                // A name absent from the zone is answered as not existing, with no records.
                walk.Answer(name, it != zone.end(),
                            it != zone.end() ? it->second : std::vector<std::string>{});
            }
        }
    }
    out.Findings = walk.Findings();
    out.Lookups = walk.Lookups();
    return out;
}

// n0 (the top) to n9, each including the next k times: a receiver would count k^9 lookups.
std::map<std::string, std::vector<std::string>> IncludeBomb(int k) {
    std::map<std::string, std::vector<std::string>> zone;
    // Record n holds k includes of name n+1; n0 is stored as top.example and n9 has no include, so
    // nine names are reached below the top.
    for (int n = 0; n < 9; ++n) {
        std::string record = "v=spf1";
        for (int i = 0; i < k; ++i) {
            record += " include:n" + std::to_string(n + 1) + ".example";
        }
        zone[n == 0 ? "top.example" : "n" + std::to_string(n) + ".example"] = {record + " -all"};
    }
    zone["n9.example"] = {"v=spf1 -all"};
    return zone;
}

TEST(SpfWalk, EachNameIsCountedOnceAndCountsStopPastTheLimit) {
    for (const int k : {6, 11, 200}) {
        const TSpfWalked w = WalkZone(IncludeBomb(k));
        // For k of 6, 11 or 200 the count stops at 11, one past the limit of 10, however many
        // lookups the bomb would cost.
        EXPECT_EQ(w.Lookups, 11) << k;
        EXPECT_EQ(w.Asked.size(), 9U) << "each name asked once";
        ASSERT_EQ(LeveledCodes(w.Findings, {}), std::vector<std::string>{"spf-lookups"}) << k;
        EXPECT_EQ(w.Findings[0].Text.rfind("more than 10 DNS lookups", 0), 0U)
            << w.Findings[0].Text;
    }
    // Up to the limit the count is exact, and a name included twice costs twice.
    const TSpfWalked exact =
        WalkZone({{"top.example", {"v=spf1 include:a.example include:a.example mx -all"}},
                  {"a.example", {"v=spf1 a mx ptr -all"}}});
    // The top costs 2 for its includes plus 1 for mx, and a.example's a, mx and ptr cost 3 each
    // time it is included: 3 + 3 + 3 = 9.
    EXPECT_EQ(exact.Lookups, 9);
    EXPECT_TRUE(exact.Findings.empty()) << exact.Findings.front().Text;
}

TEST(SpfWalk, TargetsAreJudgedAsTheTopRecordIs) {
    struct TCase {
        const char* What;
        std::map<std::string, std::vector<std::string>> Zone;
        std::vector<std::string> Refused;
        std::vector<std::string> Codes;
        const char* Text; // how the first finding starts
    };
    // In the refused-include case, "at least 2" counts the include and mx. In the last case,
    // eleven a mechanisms pass the limit before the redirect, so spf-lookups follows
    // spf-unchecked.
    const TCase cases[] = {
        {"two records at an include",
         {{"top.example", {"v=spf1 include:two.example -all"}},
          {"two.example", {"v=spf1 a -all", "v=spf1 mx -all"}}},
         {},
         {"spf-multiple"},
         "include:two.example: the name has 2 SPF records"},
        {"a target whose one SPF record breaks the grammar has a record all the same",
         {{"top.example", {"v=spf1 include:bad.example redirect=bad.example"}},
          {"bad.example", {"v=spf1 foo:bar -all", "site-verification=1"}}},
         {},
         {"spf-syntax", "spf-syntax"},
         "include:bad.example: the name's SPF record breaks the grammar: "},
        {"the same missing target from two records, said once",
         {{"top.example", {"v=spf1 include:a.example include:b.example -all"}},
          {"a.example", {"v=spf1 include:gone.example -all"}},
          {"b.example", {"v=spf1 include:gone.example -all"}}},
         {},
         {"spf-include-missing"},
         "include:gone.example"},
        {"a redirect to +all",
         {{"top.example", {"v=spf1 redirect=r.example"}}, {"r.example", {"v=spf1 mx +all"}}},
         {},
         {"spf-plus-all"},
         "\"redirect=r.example\" ends on \"+all\""},
        {"a redirect chain to ?all",
         {{"top.example", {"v=spf1 redirect=r1.example"}},
          {"r1.example", {"v=spf1 mx redirect=r2.example"}},
          {"r2.example", {"v=spf1 ?all"}}},
         {},
         {"spf-neutral-all"},
         "\"redirect=r1.example\" ends on \"?all\""},
        {"a redirect beside all is not followed",
         {{"top.example", {"v=spf1 -all redirect=r.example"}}, {"r.example", {"v=spf1 +all"}}},
         {},
         {},
         nullptr},
        {"an include that brought no answer",
         {{"top.example", {"v=spf1 include:x.example mx -all"}}},
         {"x.example"},
         {"spf-unchecked"},
         "include:x.example not checked: REFUSED at 127.0.0.11; at least 2 DNS lookups"},
        {"a redirect that brought no answer, past the limit already",
         {{"top.example", {"v=spf1 a a a a a a a a a a a redirect=x.example"}}},
         {"x.example"},
         {"spf-unchecked", "spf-lookups"},
         "redirect=x.example not checked: REFUSED at 127.0.0.11"},
    };
    for (const TCase& c : cases) {
        const TSpfWalked w = WalkZone(c.Zone, c.Refused);
        // spf-neutral-all and spf-unchecked are warnings; every other code is a problem.
        EXPECT_EQ(LeveledCodes(w.Findings, {"spf-neutral-all", "spf-unchecked"}), c.Codes)
            << c.What;
        // rfind at position 0 is a prefix test on the first finding; cases with no text skip it.
        if (c.Text != nullptr && !w.Findings.empty()) {
            EXPECT_EQ(w.Findings[0].Text.rfind(c.Text, 0), 0U)
                << c.What << ": " << w.Findings[0].Text;
        }
    }
}

} // namespace
