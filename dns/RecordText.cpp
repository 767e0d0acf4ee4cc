/*
 * Renders the answer records of a reply as the window's text, one string per matching record.
 * DecodeReply parses the reply under the Window decode rules and stops at a short reply or any
 * error RCODE. It passes each answer record to WindowRecordText, which keeps only records of the
 * asked type whose owner matches the asked name. TRecordTextBuilder then walks a cursor through
 * the record's RDATA in the layout that the type's TWindowForm names, and records whose text comes
 * out empty are left out of the list.
 */
#include "RecordText.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "RecordTypes.h"
#include "Reply.h"

using namespace DnsProtocol;

// Only queryName loses one trailing dot, so "example.com." matches the owner "example.com"; the
// comparison itself is left to AsciiSameText.
bool OwnerMatches(std::string_view owner, std::string_view queryName) noexcept {
    if (!queryName.empty() && queryName.back() == '.') {
        queryName.remove_suffix(1);
    }
    return AsciiSameText(owner, queryName);
}

namespace {

std::string Decimal(uint32_t value) {
    return std::to_string(value);
}

class TRecordTextBuilder {
public:
    TRecordTextBuilder(const TWireReader& reader, size_t rdata, size_t rdlength)
        : FReader(reader), FCursor(rdata), FLimit(rdata + rdlength) {}

    // A type that FindRecordType does not know is treated as None and gives empty text, which
    // DecodeReply leaves out of the list.
    std::string Build(uint16_t type) {
        const TRecordTypeInfo* info = FindRecordType(type);
        switch (info != nullptr ? info->Window : TWindowForm::None) {
        case TWindowForm::Address4:
            return Decimal(FReader.Byte(FCursor)) + "." + Decimal(FReader.Byte(FCursor + 1)) + "." +
                   Decimal(FReader.Byte(FCursor + 2)) + "." + Decimal(FReader.Byte(FCursor + 3));
        case TWindowForm::Name:
            return Name();
        case TWindowForm::Soa: {
            // Two names, then five 32-bit numbers, all joined by commas.
            std::string text = Name();
            text += ',';
            text += Name();
            for (int i = 0; i < 5; ++i) {
                text += ',';
                text += Decimal(FReader.Long(FCursor));
                FCursor += 4;
            }
            return text;
        }
        case TWindowForm::TwoNames: {
            // Each Name() moves FCursor, so the first name is read in a statement of its own: the
            // two operands of + have no fixed order of evaluation.
            std::string text = Name();
            return text + "," + Name();
        }
        case TWindowForm::PrefName: {
            std::string text = Preference();
            return text + "," + Name();
        }
        case TWindowForm::PrefNames: {
            std::string text = Preference();
            text += "," + Name();
            return text + "," + Name();
        }
        case TWindowForm::Strings: {
            // Every character-string, run together: SPF-style records read as one text.
            std::string text;
            while (FCursor < FLimit) {
                text += CharacterString(FReader, FCursor, FLimit);
            }
            return text;
        }
        case TWindowForm::OneString:
            return std::string(CharacterString(FReader, FCursor, FLimit));
        case TWindowForm::Hex:
            // Everything left of the RDATA, from the cursor to FLimit, in upper-case hex.
            return "0x" + UpperHex(FReader.Bytes(FCursor, FLimit - FCursor));
        case TWindowForm::TwoStrings:
        case TWindowForm::ThreeStrings: {
            std::string text(CharacterString(FReader, FCursor, FLimit));
            // info cannot be null here, since a null info switches on None.
            const int more = info->Window == TWindowForm::TwoStrings ? 1 : 2;
            for (int i = 0; i < more; ++i) {
                text += ',';
                text += CharacterString(FReader, FCursor, FLimit);
            }
            return text;
        }
        case TWindowForm::None:
            return {};
        }
        return {};
    }

private:
    // Reads the name at FCursor; the fields that follow are read from wherever ReadWireName leaves
    // FCursor.
    std::string Name() {
        std::string text;
        ReadWireName(FReader, FCursor, text, TDecodeRules::Window);
        return text;
    }
    std::string Preference() {
        const uint16_t value = FReader.Word(FCursor);
        FCursor += 2;
        return Decimal(value);
    }

    const TWireReader& FReader;
    // The next unread byte of the RDATA; FLimit is one past its end. Both are offsets into the
    // whole message.
    size_t FCursor;
    size_t FLimit;
};

} // namespace

std::string WindowRecordText(const TWireReader& reader, const TRecordView& record,
                             std::string_view queryName, uint16_t queryType) {
    if (record.Type != queryType || !OwnerMatches(record.Owner, queryName)) {
        return {};
    }
    return TRecordTextBuilder(reader, record.RdataOffset, record.RdLength).Build(record.Type);
}

TReplyCheck DecodeReply(std::string_view reply, std::string_view queryName, uint16_t type,
                        TStrings& list, int& rcode) {
    list.Clear();
    // list is emptied first, so it is empty on every return other than Ok; when the reply is too
    // short, rcode is left as it was.
    if (reply.size() < MinReplySize) {
        return TReplyCheck::TooShort;
    }
    const TReply parsed = ParseReply(std::string(reply), TDecodeRules::Window);
    // Only the header's RCODE bits are read; any non-zero value returns with an empty list.
    rcode = parsed.Flags & RcodeMask;
    if (rcode != 0) {
        return TReplyCheck::ErrorRcode;
    }
    // One reader for every record: it works out each pointer chain once per message.
    const TWireReader reader(parsed.Message);
    for (const TRecordView& record : parsed.Answer) {
        std::string text = WindowRecordText(reader, record, queryName, type);
        if (!text.empty()) {
            list.Add(text);
        }
    }
    return TReplyCheck::Ok;
}
