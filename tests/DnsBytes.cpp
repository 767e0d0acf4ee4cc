/*
 * Builds and reads DNS wire bytes for tests. Hex fixtures turn into bytes and back, Word and Long
 * write big-endian integers, and Name writes length-prefixed labels. Record, MxData and Reply
 * stack these into whole messages. Reply copies the query's identifier and question as they stand,
 * so a reply built from a captured query matches it. QuestionName and QuestionType read the
 * question back from offset 12, just past the fixed header.
 */
#include "DnsBytes.h"

#include <algorithm>

#include <stdexcept>

namespace TestDns {

// Pairs digits into bytes, keeping the first digit of a pair in high until its partner comes.
// Whitespace may even fall between the two digits of one byte, so "C 0" gives 0xC0.
std::string FromHex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '\t') {
            continue;
        } else {
            throw std::invalid_argument("bad hex fixture");
        }
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    // A digit still waiting for its partner means the fixture has an odd number of digits.
    if (high >= 0) {
        throw std::invalid_argument("odd hex fixture");
    }
    return out;
}

// Writes two upper-case digits per byte, with a space between bytes, so the bytes 0xC0 0x0C give
// "C0 0C", which FromHex reads back.
std::string ToHex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!out.empty()) {
            out += ' ';
        }
        out += Digits[c >> 4];
        out += Digits[c & 15];
    }
    return out;
}

// Big-endian: 0x0C0F gives the byte 0x0C, then 0x0F.
std::string Word(uint16_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string Long(uint32_t value) {
    return Word(static_cast<uint16_t>(value >> 16)) + Word(static_cast<uint16_t>(value));
}

// Each label is written as its length byte followed by its text, so "mx1.example" gives 3 mx1 7
// example 0. An empty string skips the loop and gives the root's single zero byte, and a trailing
// dot adds no empty label.
std::string Name(std::string_view dotted) {
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) {
            dot = dotted.size();
        }
        out += static_cast<char>(dot - start);
        out.append(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    out += '\0';
    return out;
}

// Sets the top two bits that mark a compression pointer, so Pointer(12) gives C0 0C, the offset of
// the question name just past the header.
std::string Pointer(uint16_t offset) {
    return Word(static_cast<uint16_t>(0xC000 | offset));
}

// The rdata length word is taken from rdata itself, so callers pass only the data.
std::string Record(const std::string& owner, uint16_t type, const std::string& rdata,
                   uint16_t rdclass, uint32_t ttl) {
    return owner + Word(type) + Word(rdclass) + Long(ttl) +
           Word(static_cast<uint16_t>(rdata.size())) + rdata;
}

std::string MxData(uint16_t preference, const std::string& host) {
    return Word(preference) + Name(host);
}

std::string ReplyWithCounts(const std::string& query, uint16_t qdcount, uint16_t ancount,
                            const std::string& body, uint16_t flags) {
    // The question alone: an OPT record after it belongs to the query, not to the reply.
    size_t end = 12;
    while (end < query.size() && query[end] != '\0') {
        end += 1 + static_cast<unsigned char>(query[end]);
    }
    // end stands on the name's zero byte, and 5 covers that byte plus type and class. For a query
    // with name "a", end is 14 and the question is bytes 12 to 18. The min clips a truncated query
    // to what it holds.
    end = std::min(end + 5, query.size());
    // The authority and additional counts are always zero, whatever body holds.
    return query.substr(0, 2) + Word(flags) + Word(qdcount) + Word(ancount) + Word(0) + Word(0) +
           (query.size() > 12 ? query.substr(12, end - 12) : std::string()) + body;
}

std::string Reply(const std::string& query, const std::vector<std::string>& answers,
                  uint16_t flags) {
    std::string body;
    for (const std::string& a : answers) {
        body += a;
    }
    // The question count is fixed at 1 and the answer count is the number of records given.
    return ReplyWithCounts(query, 1, static_cast<uint16_t>(answers.size()), body, flags);
}

// The root name gives an empty string.
std::string QuestionName(const std::string& query) {
    std::string out;
    size_t i = 12;
    while (i < query.size() && query[i] != '\0') {
        const auto len = static_cast<unsigned char>(query[i]);
        if (!out.empty()) {
            out += '.';
        }
        out.append(query.substr(i + 1, len));
        i += 1 + len;
    }
    return out;
}

uint16_t QuestionType(const std::string& query) {
    size_t i = 12;
    while (i < query.size() && query[i] != '\0') {
        i += 1 + static_cast<unsigned char>(query[i]);
    }
    // The zero byte and both type bytes must be present; a query cut short gives type 0.
    if (i + 3 > query.size()) {
        return 0;
    }
    return static_cast<uint16_t>((static_cast<unsigned char>(query[i + 1]) << 8) |
                                 static_cast<unsigned char>(query[i + 2]));
}

} // namespace TestDns
