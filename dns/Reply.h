#pragma once

#include "DnsProtocol.h"
#include "WireReader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A reply parsed once: header, question, the records of every section and the OPT record's
// fields. Everything of the default mode reads this value, never the bytes. A read that ran
// past the end, a pointer that does not go backwards, or a name over 255 bytes marks the reply
// malformed and ends the parse; what was read before stays. Under the window's rules
// (TDecodeRules::Window) nothing is malformed: the window reads every reply it accepts.

struct TRecordView {
    // Wire form, length-prefixed labels and the closing zero byte; under the window's rules the
    // window's text of the name.
    std::string Owner;
    uint16_t Type = 0;
    uint16_t Class = 0;
    uint32_t Ttl = 0;
    uint32_t RdataOffset = 0; // into the reply's message
    uint16_t RdLength = 0;
};

struct TReply {
    std::string Message;
    uint16_t Id = 0;
    uint16_t Flags = 0;
    uint16_t QdCount = 0;
    bool HasQuestion = false;
    std::string QuestionName; // wire form
    uint16_t QuestionType = 0;
    uint16_t QuestionClass = 0;
    std::vector<TRecordView> Answer;
    std::vector<TRecordView> Authority;
    std::vector<TRecordView> Additional;
    bool HasOpt = false;
    uint16_t OptPayload = 0;
    uint8_t OptExtendedRcode = 0; // the upper 8 bits of the 12-bit RCODE
    uint8_t OptVersion = 0;
    uint16_t OptFlags = 0;
    bool Malformed = false;

    bool IsResponse() const noexcept { return (Flags & DnsProtocol::FlagsResponse) != 0; }
    bool Truncated() const noexcept { return (Flags & DnsProtocol::FlagsTruncated) != 0; }
    bool Authoritative() const noexcept { return (Flags & DnsProtocol::FlagsAuthoritative) != 0; }
    bool AuthenticData() const noexcept { return (Flags & DnsProtocol::FlagsAuthenticData) != 0; }
    // The header's four bits, widened by the OPT record's eight (RFC 6891 6.1.3).
    int Rcode() const noexcept {
        return (OptExtendedRcode << 4) | (Flags & DnsProtocol::RcodeMask);
    }
    std::string_view Rdata(const TRecordView& record) const noexcept {
        return TWireReader(Message).Bytes(record.RdataOffset, record.RdLength);
    }
};

enum class TDecodeRules {
    // The default mode's: a read past the end, a pointer that does not go backwards or more
    // than 127 pointers, a reserved label type, or a name over 255 bytes fails the read. The
    // name comes out in wire form, uncompressed.
    Strict,
    // The window's: a byte past the end reads as 0, every byte below 192 is a label length, and
    // the same guards end the name with the text read so far instead of failing. The name comes
    // out as text: labels joined by ".", cut at 255 bytes, a pointer's target a name of its own.
    Window,
};

// Reads the name at position and moves position past it as it stands in the message: after its
// zero byte, or after its first pointer. False when the strict rules fail; the window's never do.
bool ReadWireName(const TWireReader& reader, size_t& position, std::string& out,
                  TDecodeRules rules = TDecodeRules::Strict);

// Parses a message of any size. Under the strict rules a message under 12 bytes has no header and
// is malformed. Under the window's the question is skipped as the window skips it, only the
// answer section is read, and nothing is ever malformed: RDATA may then reach past the end.
TReply ParseReply(std::string message, TDecodeRules rules = TDecodeRules::Strict);

// Reads one record at position and moves position to the next; false when the strict rules
// fail.
bool ReadRecord(const TWireReader& reader, size_t& position, TRecordView& record,
                TDecodeRules rules);

// Wire-form names compared label by label, ASCII letters without regard to case.
bool SameWireName(std::string_view a, std::string_view b) noexcept;

// The name as labels joined by "." (the root is empty), bytes as they stand.
std::string WireNameDotted(std::string_view wire);

// The presentation form of a name: "." for the root, no final dot otherwise; a "." or "\"
// inside a label, a space, the bytes 0-31 and 127 and the code page's unassigned bytes escaped.
std::string WireNamePresented(std::string_view wire);

// Text to wire form, strictly: false for an empty label, a label over 63 bytes or a name over
// 255 bytes. One final "." is allowed; "." alone is the root.
bool TextToWireName(std::string_view text, std::string& wire);
