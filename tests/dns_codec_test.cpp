// Encoding and decoding of DNS messages, as tables of bytes.

#include "DNSsend.h"
#include "DnsBytes.h"

#include <gtest/gtest.h>

#include <set>

using namespace TestDns;

namespace {

// One table row: a label printed on failure, the text given to EncodeName, and the expected bytes
// as spaced hex.
struct TEncodeCase {
    const char* Label;
    std::string Name;
    const char* Hex;
};

// Each dot-separated part becomes a length byte followed by its bytes, and one zero byte ends the
// name. Only a single final dot is dropped. Any other empty part still yields a zero-length label,
// so "." gives 00 00 and ".a" gives 00 01 61 00.
TEST(Encoding, NamesAsLabels) {
    const TEncodeCase cases[] = {
        {"plain", "a.b", "01 61 01 62 00"}, {"final dot changes nothing", "a.b.", "01 61 01 62 00"},
        {"empty is the root", "", "00"},    {"empty label inside", "a..b", "01 61 00 01 62 00"},
        {"single dot", ".", "00 00"},       {"leading dot", ".a", "00 01 61 00"},
    };
    TDNSSend dns;
    for (const auto& c : cases) {
        // Both sides go through ToHex, so a mismatch prints as readable hex rather than raw bytes.
        EXPECT_EQ(ToHex(dns.EncodeName(c.Name)), ToHex(FromHex(c.Hex))) << c.Label;
    }
    // Length bytes are not checked: 300 bytes carry 300 mod 256.
    const std::string long300 = dns.EncodeName(std::string(300, 'x'));
    // A name with no dot is one label: 1 length byte plus 300 bytes of text plus the closing zero
    // makes 302.
    ASSERT_EQ(long300.size(), 302u);
    EXPECT_EQ(static_cast<unsigned char>(long300[0]), 0x2C);
    // 64 is above the 63-byte label limit of DNS, yet it is written as the length unchanged, so no
    // per-label limit is enforced.
    EXPECT_EQ(static_cast<unsigned char>(dns.EncodeName(std::string(64, 'x'))[0]), 64);
}

// The question is the encoded name followed by the type as a big-endian word (15 is 00 0F) and
// class 00 01.
TEST(Encoding, QuestionAndHeader) {
    TDNSSend dns;
    EXPECT_EQ(ToHex(dns.BuildQuestion("example.org", 15)),
              "07 65 78 61 6D 70 6C 65 03 6F 72 67 00 00 0F 00 01");
    std::set<int> ids;
    for (int i = 0; i < 200; ++i) {
        const std::string header = dns.BuildHeader();
        ASSERT_EQ(header.size(), 12u);
        // Bytes 2 to 11 hold flags 0x0100 (only RD set), QDCOUNT 1, and zero for the other three
        // counts.
        EXPECT_EQ(ToHex(header.substr(2)), "01 00 00 01 00 00 00 00 00 00");
        const int id = DecodeWord(header, 0);
        // The upper bound of the identifier is checked on each of the 200 headers; the set then
        // counts how many distinct values were drawn.
        EXPECT_LE(id, 32766);
        ids.insert(id);
    }
    // Drawn afresh each time, not from a clock that repeats within a millisecond.
    EXPECT_GT(ids.size(), 150u);
    // EncodeWord writes big-endian, high byte first.
    EXPECT_EQ(ToHex(EncodeWord(0xABCD)), "AB CD");
}

// IsDottedQuad wants exactly four dot-separated parts, each made only of digits. Empty parts and
// values above 255 still pass. A trailing dot makes five parts, so it fails, as do fewer parts, a
// letter, or a leading space.
TEST(Encoding, DottedQuadAndReverseName) {
    const std::pair<const char*, bool> quads[] = {
        {"192.0.2.1", true},  {"1..2.3", true},   {"...", true},
        {"1234.5.6.7", true}, {"", false},        {"1.2.3", false},
        {"1.2.3.4.", false},  {"1.2.3.x", false}, {" 1.2.3.4", false},
    };
    for (const auto& [text, expected] : quads) {
        EXPECT_EQ(IsDottedQuad(text), expected) << '"' << text << '"';
    }
    // ReverseDottedName reverses the order of the dot-separated parts and keeps empty ones where
    // they fall.
    EXPECT_EQ(ReverseDottedName("192.0.2.1"), "1.2.0.192");
    EXPECT_EQ(ReverseDottedName("1..2.3"), "3.2..1");
    // The empty part after the final dot moves to the front, giving a leading dot.
    EXPECT_EQ(ReverseDottedName("1.2.3."), ".3.2.1");
    // A dotted quad is reversed and gets in-addr.arpa appended; any other name passes through
    // unchanged, as the last check shows.
    EXPECT_EQ(TDNSSend::QueryNameFor("192.0.2.1"), "1.2.0.192.in-addr.arpa");
    TDNSSend dns;
    // Each reversed octet becomes its own label, and "in-addr" is one label of length 7.
    EXPECT_EQ(ToHex(dns.EncodeName(TDNSSend::QueryNameFor("192.0.2.1"))),
              "01 31 01 32 01 30 03 31 39 32 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00");
    EXPECT_EQ(TDNSSend::QueryNameFor("example.org"), "example.org");
}

// DecodeWord reads a big-endian word and returns 0 unless both bytes lie inside the message.
TEST(Decoding, WordNeedsBothBytes) {
    const std::string m = FromHex("01 02 03");
    EXPECT_EQ(DecodeWord(m, 1), 0x0203);
    // At offset 2 only one byte is left, so the result is 0 and not 0x0300.
    EXPECT_EQ(DecodeWord(m, 2), 0);
    EXPECT_EQ(DecodeWord(m, 3), 0);
    // At the largest size_t offset, offset + 1 wraps to 0, and the result is still 0.
    EXPECT_EQ(DecodeWord(m, static_cast<size_t>(-1)), 0);
}

// A message whose header is 12 zero bytes, with body after it; 14 bytes at least so that
// DecodeReply keeps it as the buffer.
std::string Message(const std::string& body) {
    std::string m(12, '\0');
    m += body;
    // Only bodies shorter than 2 bytes are padded. An empty body becomes 14 zero bytes, so a name
    // read at offset 12 finds a zero length.
    if (m.size() < 14) {
        m.resize(14, '\0');
    }
    return m;
}

// DecodeReply runs only to load the message into dns. The empty query name, type 0 and the list
// are ignored. The same object is returned so that DecodeName or DecodeRecord can be chained on
// it.
TDNSSend& Loaded(TDNSSend& dns, const std::string& message) {
    TStringList unused;
    dns.DecodeReply(message, "", 0, unused);
    return dns;
}

// A chain of n pointers, each to the one before, ending at example.org at offset 12; returns
// the message and the offset of the last pointer.
std::pair<std::string, size_t> PointerChain(int n) {
    // Name("example.org") takes offsets 12 to 24, so the first pointer lands at 25.
    std::string body = Name("example.org");
    size_t previous = 12;
    // The loop writes n - 1 pointers, each aimed at the previous one. For n = 2, one pointer at 25
    // points to 12, and the final pointer at 27 points to 25, so top is 27.
    for (int i = 0; i < n - 1; ++i) {
        const size_t here = 12 + body.size();
        body += Pointer(static_cast<uint16_t>(previous));
        previous = here;
    }
    const size_t top = 12 + body.size();
    body += Pointer(static_cast<uint16_t>(previous));
    return {Message(body), top};
}

// One table row: the body after the header, the offset DecodeName starts at, the expected text,
// and the position expected afterwards.
struct TNameCase {
    const char* Label;
    std::string Body; // after the 12-byte header
    size_t Start;
    std::string Text;
    size_t End;
};

TEST(Decoding, Names) {
    const std::string ex = Name("example.org"); // offsets 12..24
    // After a pointer, position stands two bytes past the first pointer, not past its target. For
    // example, in "label then pointer", mail occupies 25 to 29 and C0 0C sits at 30, so position
    // ends at 32. Bytes past the end read as zero lengths but add no characters. In "label starts
    // at the end", the length 5 at 14 covers 15 to 19, adds an empty label after a dot, and the
    // zero read at 20 ends the name at 21.
    const TNameCase cases[] = {
        {"labels", ex, 12, "example.org", 25},
        {"pointer", ex + Pointer(12), 25, "example.org", 27},
        {"label then pointer", ex + FromHex("04 6D 61 69 6C C0 0C"), 25, "mail.example.org", 32},
        {"pointer to a pointer", ex + Pointer(12) + FromHex("01 61") + Pointer(25), 27,
         "a.example.org", 31},
        {"pointer to root ends in a dot", FromHex("00 01 61 C0 0C"), 13, "a.", 17},
        {"reserved length 0x40 is a length", FromHex("40") + std::string(64, 'x') + FromHex("00"),
         12, std::string(64, 'x'), 78},
        {"dot inside a label kept", FromHex("03 61 2E 62 00"), 12, "a.b", 17},
        // Loops and forward jumps are cut: only pointers below all that was read are followed.
        {"pointer to itself", FromHex("C0 0C"), 12, "", 14},
        {"label then pointer back to it", FromHex("01 61 C0 0C"), 12, "a", 16},
        {"forward pointer", FromHex("C0 0E 01 62 00"), 12, "", 14},
        {"two pointers bouncing", ex + FromHex("C0 1B C0 19"), 27, "", 29},
        // Reads past the end count as zero bytes.
        {"starts past the end", "", 40, "", 41},
        {"label runs past the end", FromHex("05 61 62"), 12, "ab", 19},
        {"label starts at the end", FromHex("01 61 05"), 12, "a.", 21},
        {"pointer missing its second byte", FromHex("01 61 00 C0"), 15, "", 17},
    };
    for (const auto& c : cases) {
        // A fresh TDNSSend for each row keeps one case's buffer from leaking into the next.
        TDNSSend dns;
        size_t position = c.Start;
        EXPECT_EQ(Loaded(dns, Message(c.Body)).DecodeName(position), c.Text) << c.Label;
        EXPECT_EQ(position, c.End) << c.Label;
    }
}

// Up to 127 pointers in a row are followed; at 128 the name comes back empty. Either way, position
// moves only past the first pointer read, so it ends at top + 2.
TEST(Decoding, PointerChainCapOnBothSides) {
    for (const auto& [pointers, text] :
         std::vector<std::pair<int, std::string>>{{127, "example.org"}, {128, ""}}) {
        auto [message, top] = PointerChain(pointers);
        TDNSSend dns;
        size_t position = top;
        EXPECT_EQ(Loaded(dns, message).DecodeName(position), text) << pointers << " pointers";
        EXPECT_EQ(position, top + 2);
    }
}

TEST(Decoding, NameTextStopsAt255Bytes) {
    std::string body;
    // Five labels of 63 bytes would give 5 * 63 + 4 dots = 319 characters of text, and the body is
    // 5 * 64 + 1 = 321 bytes.
    for (int i = 0; i < 5; ++i) {
        body += static_cast<char>(63);
        body += std::string(63, static_cast<char>('a' + i));
    }
    body += '\0';
    TDNSSend dns;
    size_t position = 12;
    const std::string text = Loaded(dns, Message(body)).DecodeName(position);
    EXPECT_EQ(text.size(), 255u);
    // The first label is kept whole with its dot; only the tail beyond 255 characters is lost.
    EXPECT_EQ(text.substr(0, 64), std::string(63, 'a') + ".");
    EXPECT_EQ(position, 12 + body.size()) << "position still moves past the whole name";
}

// One table row: the record bytes placed at offset 25, the name and type to match against, and the
// expected text. An empty string means no match or no text form.
struct TRecordCase {
    const char* Label;
    std::string Record;
    std::string QueryName;
    uint16_t QueryType;
    std::string Text;
};

TEST(Decoding, RecordTextForms) {
    // example.org at offset 12 is the owner every record points to.
    const std::string owner = Pointer(12);
    // In the MX row, C0 0C is the owner, then type 00 0F, class 00 01, TTL 0, RDLENGTH 9,
    // preference 10, and "mail" followed by a pointer. Owner and query names match
    // case-insensitively and ignore a final dot. TXT strings are joined with nothing between them
    // and are cut at the end of RDATA: "09 61 62" gives "ab". Other multi-field forms are joined
    // by commas, SOA numbers print unsigned, and NSAP prints as 0x plus upper-case hex.
    const TRecordCase cases[] = {
        {"MX", FromHex("C0 0C 00 0F 00 01 00 00 00 00 00 09 00 0A 04 6D 61 69 6C C0 0C"),
         "example.org", 15, "10,mail.example.org"},
        {"A", Record(owner, 1, FromHex("C0 00 02 01")), "example.org", 1, "192.0.2.1"},
        // RDLENGTH 0: the four bytes are those of the next record's owner and type.
        {"A reads four bytes whatever RDLENGTH says", Record(owner, 1, ""), "example.org", 1,
         "192.12.0.1"},
        {"SOA",
         Record(owner, 6,
                Name("ns1.example.org") + Name("hostmaster.example.org") + Long(1) + Long(2) +
                    Long(3) + Long(4) + Long(0xFFFFFFFF)),
         "example.org", 6, "ns1.example.org,hostmaster.example.org,1,2,3,4,4294967295"},
        {"CNAME", Record(owner, 5, Name("x.org")), "example.org", 5, "x.org"},
        {"RP", Record(owner, 17, Name("a.b") + Name("c.d")), "example.org", 17, "a.b,c.d"},
        {"PX", Record(owner, 26, Word(7) + Name("a") + Name("b")), "example.org", 26, "7,a,b"},
        {"MX preference 65535", Record(owner, 15, MxData(65535, "m")), "example.org", 15,
         "65535,m"},
        {"TXT strings run together", Record(owner, 16, FromHex("03 76 3D 31 02 20 78")),
         "example.org", 16, "v=1 x"},
        {"TXT stays inside RDATA", Record(owner, 16, FromHex("09 61 62")), "example.org", 16, "ab"},
        {"HINFO", Record(owner, 13, FromHex("03 50 44 50 04 55 4E 49 58")), "example.org", 13,
         "PDP,UNIX"},
        {"GPOS", Record(owner, 27, FromHex("01 31 01 32 01 33")), "example.org", 27, "1,2,3"},
        {"NSAP as hex", Record(owner, 22, FromHex("47 00 05")), "example.org", 22, "0x470005"},
        {"owner upper case", Record(Name("EXAMPLE.ORG"), 15, MxData(1, "m")), "example.org", 15,
         "1,m"},
        {"query upper case", Record(owner, 15, MxData(1, "m")), "EXAMPLE.org", 15, "1,m"},
        {"query with final dot", Record(owner, 15, MxData(1, "m")), "example.org.", 15, "1,m"},
        {"other owner", Record(Name("example.net"), 15, MxData(1, "m")), "example.org", 15, ""},
        {"other type", Record(owner, 5, Name("x.org")), "example.org", 15, ""},
        {"AAAA has no text form", Record(owner, 28, std::string(16, '\1')), "example.org", 28, ""},
        {"SRV has no text form", Record(owner, 33, std::string(8, '\1')), "example.org", 33, ""},
    };
    for (const auto& c : cases) {
        TDNSSend dns;
        const std::string body = Name("example.org") + c.Record + Record(owner, 1, "\1\2\3\4");
        Loaded(dns, Message(body));
        size_t position = 25;
        EXPECT_EQ(dns.DecodeRecord(position, c.QueryName, c.QueryType), c.Text) << c.Label;
        // The record after it is read from its start, whatever this one held.
        EXPECT_EQ(dns.DecodeRecord(position, "example.org", 1), "1.2.3.4") << c.Label;
    }
}

// One table row: the whole reply, DecodeReply's expected result, the expected ResponseCode, and
// the lines expected in the list.
struct TReplyCase {
    const char* Label;
    std::string Reply;
    bool Result;
    int ResponseCode;
    std::vector<std::string> Lines;
};

// Identifier 0x1234, then the flags, QDCOUNT and ANCOUNT as given, and NSCOUNT and ARCOUNT zero.
std::string Header(uint16_t flags, uint16_t qd, uint16_t an) {
    return Word(0x1234) + Word(flags) + Word(qd) + Word(an) + Word(0) + Word(0);
}

TEST(Decoding, Replies) {
    const std::string question = Name("example.org") + Word(15) + Word(1);
    const std::string mx = Record(Pointer(12), 15, MxData(10, "mail.example.org"));
    // 0x8180 sets QR, RD and RA. 0x8183 adds RCODE 3, and 0x8380 adds the TC bit. Fewer than 14
    // bytes returns false, and a nonzero RCODE returns false with the code kept. Counts that
    // promise more than the reply holds stop decoding without failing.
    const TReplyCase cases[] = {
        {"13 bytes refused", Header(0x8180, 0, 0) + "x", false, 0, {}},
        {"14 bytes, no answers", Header(0x8180, 0, 0) + "xx", true, 0, {}},
        {"RCODE 3", Header(0x8183, 1, 1) + question + mx, false, 3, {}},
        {"TC bit decoded as usual",
         Header(0x8380, 1, 1) + question + mx,
         true,
         0,
         {"10,mail.example.org"}},
        {"QDCOUNT 0 reads answers at 12",
         Header(0x8180, 0, 1) + Record(Name("example.org"), 15, MxData(3, "m")),
         true,
         0,
         {"3,m"}},
        {"question skipped by its pointer",
         Header(0x8180, 2, 1) + question + Pointer(12) + Word(15) + Word(1) + mx,
         true,
         0,
         {"10,mail.example.org"}},
        {"counts of 65535 on a short reply", Header(0x8180, 0xFFFF, 0xFFFF) + "xx", true, 0, {}},
        {"answers promised but missing",
         Header(0x8180, 1, 3) + question + mx,
         true,
         0,
         {"10,mail.example.org"}},
    };
    for (const auto& c : cases) {
        TDNSSend dns;
        TStringList list;
        // The "stale" entry never survives, even on refused replies, so DecodeReply empties the
        // list before filling it.
        list.Add("stale");
        EXPECT_EQ(dns.DecodeReply(c.Reply, "example.org", 15, list), c.Result) << c.Label;
        EXPECT_EQ(dns.ResponseCode(), c.ResponseCode) << c.Label;
        EXPECT_EQ(list.Items(), c.Lines) << c.Label;
        // The buffer holds the reply as given in every row, refused ones included.
        EXPECT_EQ(dns.MessageBuffer(), c.Reply) << c.Label;
    }
}

TEST(Decoding, SkipsQuestionByFirstZeroOrPointerByte) {
    // The scan stops at a zero length and resumes 5 bytes later.
    const std::string reply = Header(0x8180, 1, 1) + Name("a") + Word(15) + Word(1) +
                              Record(Name("a"), 15, MxData(1, "b"));
    // Name("a") is 01 61 00 at offsets 12 to 14; the scan stops at the zero at 14, and the answer
    // is read from 19.
    TDNSSend dns;
    TStringList list;
    ASSERT_TRUE(dns.DecodeReply(reply, "a", 15, list));
    EXPECT_EQ(list.Items(), std::vector<std::string>{"1,b"});
}

} // namespace
