// The parsed reply: every truncation of real replies parses or is marked malformed, never
// misread; names in wire form; each record type's presentation form, and the generic form for
// RDATA that does not parse as its type's.

#include "Answers.h"
#include "DnsBytes.h"
#include "Message.h"
#include "RecordTypes.h"
#include "Reply.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace TestDns;

namespace {

// Reads the whole seed file as bytes. If the file cannot be opened, the result is empty, which the
// size check in the truncation test then reports.
std::string Seed(const char* name) {
    std::ifstream in(std::string(TARNELO_SEEDS_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A reply with all three sections and an OPT record, names compressed against each other.
std::string FullReply() {
    // The query the reply answers; its question name at offset 12 is what every Pointer(12) below
    // refers to.
    const std::string query = BuildQuery("example.org", 15, {true, 1232}).Bytes;
    // The second MX host is one label followed by a pointer to offset 12, so it reads as
    // mx2.example.org, as FieldsOfAFullReply expects.
    std::string r = ReplyWithCounts(
        query, 1, 2,
        Record(Pointer(12), 15, MxData(10, "mx1.example.org")) +
            Record(Pointer(12), 15, Word(20) + FromHex("03 6D 78 32") + Pointer(12)),
        0x8580);
    // ReplyWithCounts sets only the question and answer counts. Bytes 9 and 11 are the low bytes
    // of NSCOUNT (bytes 8 and 9) and ARCOUNT (bytes 10 and 11), set here for the authority and
    // additional records appended next.
    r[9] = 1;  // NSCOUNT
    r[11] = 2; // ARCOUNT
    // An NS record given class 1 and TTL 3600, the TTL the full-reply test reads back.
    r += Record(Pointer(12), 2, Name("ns.example.org"), 1, 3600);
    r += Record(Name("ns.example.org"), 1, FromHex("C0000235"));
    r += FromHex("00 0029 04D0 01 00 8000 0000"); // OPT: extended RCODE bits 1, DO set
    return r;
}

// Two views match only if every field matches: owner, type, class, TTL, and where the RDATA lies
// and how long it is.
bool SameRecord(const TRecordView& a, const TRecordView& b) {
    return a.Owner == b.Owner && a.Type == b.Type && a.Class == b.Class && a.Ttl == b.Ttl &&
           a.RdataOffset == b.RdataOffset && a.RdLength == b.RdLength;
}

// Each seed is cut to every shorter length, from 0 up to one byte short. The cut parse must be
// marked malformed, and its records must be a leading part of the whole parse, each record equal
// and lying wholly inside the cut.
TEST(ParsedReply, EveryTruncationParsesOrIsMarkedNeverMisread) {
    for (const std::string& message :
         {Seed("a.bin"), Seed("mx.bin"), Seed("soa.bin"), Seed("txt.bin"), FullReply()}) {
        ASSERT_GT(message.size(), 12u);
        const TReply whole = ParseReply(message);
        ASSERT_FALSE(whole.Malformed) << ToHex(message);
        for (size_t length = 0; length < message.size(); ++length) {
            const TReply cut = ParseReply(message.substr(0, length));
            const std::string why = "cut at " + std::to_string(length) + " of " + ToHex(message);
            // Every seed's last byte belongs to a record: no shorter prefix holds them all.
            EXPECT_TRUE(cut.Malformed) << why;
            // Pairs each section of the whole parse with the same section of the cut parse.
            const std::vector<TRecordView>* sections[][2] = {{&whole.Answer, &cut.Answer},
                                                             {&whole.Authority, &cut.Authority},
                                                             {&whole.Additional, &cut.Additional}};
            for (const auto& [full, part] : sections) {
                ASSERT_LE(part->size(), full->size()) << why;
                for (size_t i = 0; i < part->size(); ++i) {
                    EXPECT_TRUE(SameRecord((*part)[i], (*full)[i])) << why;
                    // A record whose RDATA reaches past the cut would mean bytes that were never
                    // there had been read.
                    EXPECT_LE((*part)[i].RdataOffset + (*part)[i].RdLength, length) << why;
                }
            }
            if (cut.HasQuestion) {
                EXPECT_EQ(cut.QuestionName, whole.QuestionName) << why;
            }
        }
    }
}

TEST(ParsedReply, FieldsOfAFullReply) {
    const TReply r = ParseReply(FullReply());
    EXPECT_FALSE(r.Malformed);
    EXPECT_TRUE(r.IsResponse());
    EXPECT_TRUE(r.Authoritative());
    EXPECT_EQ(r.QuestionName, Name("example.org"));
    EXPECT_EQ(r.QuestionType, 15);
    ASSERT_EQ(r.Answer.size(), 2u);
    ASSERT_EQ(r.Authority.size(), 1u);
    ASSERT_EQ(r.Additional.size(), 1u) << "the OPT record is read into its fields";
    EXPECT_TRUE(r.HasOpt);
    EXPECT_EQ(r.OptPayload, 1232);
    EXPECT_EQ(r.OptFlags, 0x8000);
    // The OPT record's extended RCODE bits (1) form the upper bits above the header's four: 1
    // shifted left by 4, plus the header's 0, gives 16.
    EXPECT_EQ(r.Rcode(), 16) << "the upper bits widen the header's RCODE";
    EXPECT_EQ(r.Authority[0].Ttl, 3600u);
    const auto hosts = MailHostsOf(r);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].Host, "mx1.example.org");
    EXPECT_EQ(hosts[1].Host, "mx2.example.org");
    EXPECT_EQ(hosts[1].Preference, 20);
    // The answers were built without a TTL argument, and the test expects 300 for the MX set.
    EXPECT_EQ(AnswerTtl(r, 15), 300u);
}

TEST(ParsedReply, NamesThatCannotBeRead) {
    // Header: identifier 0x1234, flags 0x8180, one question and no records. Each case below
    // follows it as the question.
    const std::string header = FromHex("1234 8180 0001 0000 0000 0000");
    const std::pair<const char*, std::string> cases[] = {
        {"a pointer to itself", FromHex("C0 0C 000F 0001")},
        {"a pointer forwards", FromHex("C0 10 000F 0001 00")},
        {"a reserved label type", FromHex("41 61 00 000F 0001")},
        {"a label past the end", FromHex("05 61 62")},
        {"a pointer cut in half", FromHex("C0")},
    };
    // Each case must mark the reply malformed and report no question.
    for (const auto& [why, question] : cases) {
        const TReply r = ParseReply(header + question);
        EXPECT_TRUE(r.Malformed) << why;
        EXPECT_FALSE(r.HasQuestion) << why;
    }
    // 127 labels of one byte make a name of 255 bytes; one more is too long.
    std::string longest;
    for (int i = 0; i < 127; ++i) {
        longest += FromHex("01 61");
    }
    EXPECT_FALSE(ParseReply(header + longest + FromHex("00 000F 0001")).Malformed);
    EXPECT_TRUE(
        ParseReply(header + FromHex("01 61") + longest + FromHex("00 000F 0001")).Malformed);
}

// Each entry gives the text, its presentation after conversion to wire form, and whether
// conversion succeeds. A trailing dot is accepted and dropped, "." is the root, and an empty text
// or an empty label is refused.
TEST(WireNames, TextAndPresentation) {
    const std::tuple<const char*, const char*, bool> texts[] = {
        {"example.org", "example.org", true},
        {"example.org.", "example.org", true},
        {".", ".", true},
        {"", "", false},
        {"a..b", "", false},
        {".a", "", false},
        {"a..", "", false},
    };
    for (const auto& [text, shown, ok] : texts) {
        std::string wire;
        EXPECT_EQ(TextToWireName(text, wire), ok) << text;
        if (ok) {
            EXPECT_EQ(WireNamePresented(wire), shown) << text;
        }
    }
    std::string wire;
    EXPECT_TRUE(TextToWireName(std::string(63, 'a'), wire));
    EXPECT_FALSE(TextToWireName(std::string(64, 'a'), wire)) << "a label over 63 bytes";
    // 253 characters make labels of 63, 63, 63 and 61. In wire form that is 3 × 64 + 62 + 1 root
    // byte = 255 bytes, the limit; one more character gives 256.
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                       std::string(63, 'c') + "." + std::string(61, 'd');
    EXPECT_TRUE(TextToWireName(name, wire)) << "253 characters";
    EXPECT_FALSE(TextToWireName(name + "d", wire)) << "254 characters";
    EXPECT_EQ(WireNamePresented(FromHex("03 61 2E 62 02 5C 20 00")), "a\\.b.\\\\\\032");
    // The comparison ignores letter case, but labels of different length still differ.
    EXPECT_TRUE(SameWireName(Name("MX.Example.org"), Name("mx.example.ORG")));
    EXPECT_FALSE(SameWireName(Name("mx.example.org"), Name("mx.example.or")));
}

TEST(RecordTypes, PresentationForms) {
    struct TCase {
        uint16_t Type;
        std::string Rdata;
        const char* Shown;
    };
    // RDATA that does not parse as its type's, such as an A record of 3 bytes or a TXT string
    // whose length byte runs past the end, falls back to the generic form: \#, the length, and the
    // bytes in hex.
    const TCase cases[] = {
        {1, FromHex("C0000201"), "192.0.2.1"},
        {1, FromHex("C00002"), "\\# 3 C00002"},
        {28, FromHex("20010DB8000000000000000000000001"), "2001:db8::1"},
        {2, Name("ns1.example.org"), "ns1.example.org."},
        {5, Name(""), "."},
        {6,
         Name("ns1.example.org") + Name("hostmaster.example.org") + Long(2026121601) + Long(3600) +
             Long(600) + Long(86400) + Long(300),
         "ns1.example.org. hostmaster.example.org. 2026121601 3600 600 86400 300"},
        {15, MxData(10, "mx.example.org"), "10 mx.example.org."},
        {16, FromHex("0B") + "v=spf1 -all" + FromHex("03") + "a\"\\",
         "\"v=spf1 -all\" \"a\\\"\\\\\""},
        {16, FromHex("02") + "a" + FromHex("0A"), "\"a\\010\""},
        {16, "", "\\# 0"},
        {16, FromHex("05") + "abc", "\\# 4 05616263"},
        {99, FromHex("06") + "v=spf1", "\"v=spf1\""},
        {33, Word(0) + Word(5) + Word(5060) + Name("sip.example.org"), "0 5 5060 sip.example.org."},
        {35,
         Word(100) + Word(10) + FromHex("01") + "u" + FromHex("07") + "E2U+sip" + FromHex("00") +
             Name(""),
         "100 10 \"u\" \"E2U+sip\" \"\" ."},
        {257, FromHex("00 05") + "issue" + "ca.example", "0 issue \"ca.example\""},
        {257, FromHex("00 00"), "\\# 2 0000"},
        {52, FromHex("03 01 01 0C72AC70"), "3 1 1 0C72AC70"},
        {53, FromHex("03 00 00 AB"), "3 0 0 AB"},
        {44, FromHex("04 02 ABCD"), "4 2 ABCD"},
        {43, Word(12345) + FromHex("0D 02 DEADBEEF"), "12345 13 2 DEADBEEF"},
        {59, Word(0) + FromHex("00 00 00"), "0 0 0 00"},
        {48, Word(257) + FromHex("03 0D 01020304"), "257 3 13 AQIDBA=="},
        {60, Word(0) + FromHex("03 00 00"), "0 3 0 AA=="},
        {46,
         Word(15) + FromHex("0D 02") + Long(3600) + Long(1798761600) + Long(1796083200) +
             Word(12345) + Name("example.org") + FromHex("010203"),
         "MX 13 2 3600 20270101000000 20261201000000 12345 example.org. AQID"},
        {47, Name("b.example.org") + FromHex("00 06 40 01 00 00 00 03"),
         "b.example.org. A MX RRSIG NSEC"},
        {47, Name("b.example.org") + FromHex("00 00"), "\\# 17 0162076578616D706C65036F7267000000"},
        {50, FromHex("01 01 000C 04 AABBCCDD 05 0102030405 00 01 40"),
         "1 1 12 AABBCCDD 04106105 A"},
        {51, FromHex("01 00 0000 00"), "1 0 0 -"},
        {64,
         Word(1) + Name("") + Word(1) + Word(6) + FromHex("02 6832 02 6833") + Word(3) + Word(2) +
             Word(443),
         "1 . alpn=h2,h3 port=443"},
        {65, Word(0) + Name("svc.example.org"), "0 svc.example.org."},
        {65, Word(1) + Name("") + Word(4) + Word(4) + FromHex("C0000201") + Word(2) + Word(0),
         "\\# 15 00010000040004C000020100020000"},
        {256, Word(10) + Word(1) + "https://example.org/", "10 1 \"https://example.org/\""},
        {29, FromHex("00 33 16 13 89172DD0 70BE15F0 00988D20"),
         "42 21 54.000 N 71 6 18.000 W -24.00m 30m 10000m 10m"},
        {29, FromHex("00 10 11 00 89172DD0 70BE15F0 00989680"),
         "42 21 54.000 N 71 6 18.000 W 0.00m 0.01m 0.10m 0.00m"},
        {29, FromHex("00 A0 16 13 89172DD0 70BE15F0 00988D20"),
         "\\# 16 00A0161389172DD070BE15F000988D20"},
        {61, FromHex("0102"), "AQI="},
        {108, FromHex("00005E0053FF"), "00-00-5e-00-53-ff"},
        {65280, FromHex("0102"), "\\# 2 0102"},
        {10, "", "\\# 0"},
    };
    // Each case becomes the single answer of a reply to a query for its own type, owned by the
    // question name.
    for (const TCase& c : cases) {
        const std::string query = BuildQuery("example.org", c.Type).Bytes;
        const TReply reply = ParseReply(Reply(query, {Record(Pointer(12), c.Type, c.Rdata)}));
        ASSERT_EQ(reply.Answer.size(), 1u) << c.Shown;
        EXPECT_EQ(PresentRdata(reply, reply.Answer[0]), c.Shown) << RecordTypeName(c.Type);
    }
}

TEST(RecordTypes, MnemonicsAndNumbers) {
    // Mnemonics are matched with case ignored. TYPE followed by a decimal number is accepted for 1
    // to 65535. TYPE0, a bare TYPE, a leading zero and numbers over 16 bits are refused, and a
    // refused text leaves the check on the number out.
    const std::tuple<const char*, bool, uint16_t> cases[] = {
        {"aaaa", true, 28},      {"TLSA", true, 52},         {"https", true, 65},
        {"SPF", true, 99},       {"CAA", true, 257},         {"DS", true, 43},
        {"TYPE65", true, 65},    {"type65280", true, 65280}, {"TYPE0", false, 0},
        {"TYPE", false, 0},      {"TYPE065", false, 0},      {"NOPE", false, 0},
        {"TYPE65536", false, 0},
    };
    for (const auto& [text, ok, number] : cases) {
        uint16_t type = 0;
        EXPECT_EQ(RecordTypeFromText(text, type), ok) << text;
        if (ok) {
            EXPECT_EQ(type, number) << text;
        }
    }
    EXPECT_EQ(RecordTypeName(52), "TLSA");
    // A number with no mnemonic is shown as TYPE and its decimal value.
    EXPECT_EQ(RecordTypeName(65280), "TYPE65280");
    // Each entry's type must be strictly greater than the one before, so the table is sorted and
    // holds no number twice.
    for (size_t i = 1; i < RecordTypeTable().size(); ++i) {
        EXPECT_LT(RecordTypeTable()[i - 1].Type, RecordTypeTable()[i].Type) << "in number order";
    }
}

} // namespace
