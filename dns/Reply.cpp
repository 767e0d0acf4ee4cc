#include "Reply.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"

#include <algorithm>
#include <cstring>

using namespace DnsProtocol;

namespace {

// A name being read, on the stack so that reading one allocates nothing: wire form under the
// strict rules, the window's text under its own.
class TNameBuffer {
public:
    explicit TNameBuffer(bool window) noexcept : FWindow(window) {}
    bool Full() const noexcept { return FLength >= MaxNameText; }
    // False when the label and the closing zero byte would make a wire name over 255 bytes.
    bool Label(std::string_view bytes) noexcept {
        if (FWindow) {
            if (FLength > FSegmentStart) {
                Append(".");
            }
            Append(bytes);
            return true;
        }
        if (FLength + 1 + bytes.size() >= MaxNameText) {
            return false;
        }
        FText[FLength++] = static_cast<char>(bytes.size());
        Append(bytes);
        return true;
    }
    // For the window a pointer's target is a name of its own: its first label takes no "."
    // before it.
    void Jump() noexcept {
        if (FWindow && FLength > FSegmentStart) {
            Append(".");
            FSegmentStart = FLength;
        }
    }
    void End() noexcept {
        if (!FWindow) {
            FText[FLength++] = '\0';
        }
    }
    std::string_view View() const noexcept { return {FText, FLength}; }

private:
    void Append(std::string_view bytes) noexcept {
        const size_t take = std::min(bytes.size(), MaxNameText - FLength);
        if (take != 0) { // an empty view may hold no pointer at all
            std::memcpy(FText + FLength, bytes.data(), take);
            FLength += take;
        }
    }

    char FText[MaxNameText];
    size_t FLength = 0;
    size_t FSegmentStart = 0;
    bool FWindow;
};

// Follows the run of backward pointers at cursor in one step; false when it takes more jumps
// than are left.
bool FollowPointerRun(const TWireReader& reader, size_t& cursor, size_t& lowest,
                      int& pointersLeft) {
    const auto [end, jumps] = reader.PointerRun(cursor);
    if (jumps > pointersLeft) {
        return false;
    }
    pointersLeft -= jumps;
    lowest = end;
    cursor = end;
    return true;
}

} // namespace

bool ReadWireName(const TWireReader& reader, size_t& position, std::string& out,
                  TDecodeRules rules) {
    const bool window = rules == TDecodeRules::Window;
    TNameBuffer name(window);
    size_t cursor = position;
    // Every pointer followed must land below everything this name has read, so each jump goes
    // strictly backwards and no loop can form.
    size_t lowest = position;
    // Backward-only still allows thousands of jumps in one message; no real name needs more
    // pointers than it has labels.
    int pointersLeft = MaxPointersPerName;
    bool jumped = false;
    bool ok = true;
    for (;;) {
        // Past the end the strict rules fail; the window reads zero bytes there.
        if (!window && cursor >= reader.Size()) {
            ok = false;
            break;
        }
        const unsigned b = reader.Byte(cursor);
        if (b == 0) {
            ++cursor;
            name.End();
            break;
        }
        if (b >= PointerMark) {
            if (!window && cursor + 1 >= reader.Size()) {
                ok = false;
                break;
            }
            const size_t target = ((b & PointerOffsetMask) << 8) | reader.Byte(cursor + 1);
            if (!jumped) {
                position = cursor + 2;
                jumped = true;
            }
            // A full text needs nothing from the target, so the window stops there as well.
            if (target >= lowest || pointersLeft == 0 || (window && name.Full())) {
                ok = window;
                break;
            }
            --pointersLeft;
            name.Jump();
            lowest = target;
            cursor = target;
            // The window's replies may repeat a long chain in every record: its length is
            // worked out once per message.
            if (window && reader.Byte(cursor) >= PointerMark &&
                !FollowPointerRun(reader, cursor, lowest, pointersLeft)) {
                break;
            }
            continue;
        }
        // For the strict rules lengths 64-191 are reserved label types this reader does not
        // know; for the window every byte below 192 is a length.
        if (!window && (b > 63 || cursor + 1 + b > reader.Size())) {
            ok = false;
            break;
        }
        if (!name.Label(reader.Bytes(cursor + 1, b))) {
            ok = false;
            break;
        }
        cursor += 1 + b;
        // Past the text cap only the end of the name matters, and once a pointer was taken the
        // caller's position is already known.
        if (window && jumped && name.Full()) {
            break;
        }
    }
    if (!jumped && ok) {
        position = cursor;
    }
    out.assign(name.View());
    return ok;
}

bool SameWireName(std::string_view a, std::string_view b) noexcept {
    // Length bytes are at most 63 and never letters, so folding them changes nothing.
    return AsciiSameText(a, b);
}

namespace {

// Calls visit(label) for each label of a wire-form name, in order.
template <class F> void ForEachLabel(std::string_view wire, F visit) {
    for (size_t i = 0; i < wire.size() && wire[i] != '\0';) {
        const size_t length = static_cast<unsigned char>(wire[i]);
        visit(wire.substr(i + 1, length));
        i += 1 + length;
    }
}

} // namespace

std::string WireNameDotted(std::string_view wire) {
    std::string out;
    bool first = true;
    ForEachLabel(wire, [&](std::string_view label) {
        out += first ? "" : ".";
        out.append(label);
        first = false;
    });
    return out;
}

std::string WireNamePresented(std::string_view wire) {
    std::string out;
    bool first = true;
    ForEachLabel(wire, [&](std::string_view label) {
        out += first ? "" : ".";
        first = false;
        for (const char ch : label) {
            const auto c = static_cast<unsigned char>(ch);
            // A name's space is escaped too: a name is one word.
            if (IsUnsafeByte(c) || c == ' ') {
                AppendDecimalEscape(out, c);
            } else if (c == '.' || c == '\\') {
                out += '\\';
                out += ch;
            } else {
                out += ch;
            }
        }
    });
    return out.empty() ? std::string(".") : out;
}

bool TextToWireName(std::string_view text, std::string& wire) {
    wire.clear();
    if (text == ".") {
        wire += '\0';
        return true;
    }
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string_view::npos ? text.size() : dot;
        const size_t length = end - start;
        if (length == 0 || length > 63) {
            return false;
        }
        wire += static_cast<char>(length);
        wire.append(text.substr(start, length));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    wire += '\0';
    return wire.size() <= MaxNameText;
}

bool ReadRecord(const TWireReader& reader, size_t& position, TRecordView& record,
                TDecodeRules rules) {
    const bool window = rules == TDecodeRules::Window;
    if (!ReadWireName(reader, position, record.Owner, rules)) {
        return false;
    }
    if (!window && position + TypeClassTtl + 2 > reader.Size()) {
        return false;
    }
    record.Type = reader.Word(position);
    record.Class = reader.Word(position + 2);
    record.Ttl = reader.Long(position + 4);
    record.RdLength = reader.Word(position + 8);
    position += TypeClassTtl + 2;
    record.RdataOffset = static_cast<uint32_t>(position);
    if (!window && position + record.RdLength > reader.Size()) {
        return false;
    }
    position += record.RdLength;
    return true;
}

namespace {

// The window does not read a question: it scans for the first zero or pointer byte and steps
// over it and the type and class.
void SkipQuestion(const TWireReader& reader, size_t& position) {
    for (;;) {
        const unsigned b = reader.Byte(position);
        if (b == 0) {
            position += 1 + QuestionTail;
            return;
        }
        if (b >= PointerMark) {
            position += 2 + QuestionTail;
            return;
        }
        ++position;
    }
}

// False when a question runs past the end under the strict rules.
bool ReadQuestions(const TWireReader& reader, size_t& position, TReply& reply, TDecodeRules rules) {
    for (unsigned i = 0; i < reply.QdCount; ++i) {
        if (rules == TDecodeRules::Window) {
            SkipQuestion(reader, position);
            continue;
        }
        std::string name;
        if (!ReadWireName(reader, position, name) || position + QuestionTail > reader.Size()) {
            return false;
        }
        if (i == 0) {
            reply.HasQuestion = true;
            reply.QuestionName = std::move(name);
            reply.QuestionType = reader.Word(position);
            reply.QuestionClass = reader.Word(position + 2);
        }
        position += QuestionTail;
    }
    return true;
}

void TakeOpt(const TRecordView& record, TReply& reply) {
    reply.HasOpt = true;
    reply.OptPayload = record.Class;
    reply.OptExtendedRcode = static_cast<uint8_t>(record.Ttl >> 24);
    reply.OptVersion = static_cast<uint8_t>(record.Ttl >> 16);
    reply.OptFlags = static_cast<uint16_t>(record.Ttl);
}

} // namespace

TReply ParseReply(std::string message, TDecodeRules rules) {
    const bool window = rules == TDecodeRules::Window;
    TReply reply;
    reply.Message = std::move(message);
    const TWireReader reader(reply.Message);
    reply.Id = reader.Word(OffsetId);
    reply.Flags = reader.Word(OffsetFlags);
    if (!window && reader.Size() < HeaderSize) {
        reply.Malformed = true;
        return reply;
    }
    reply.QdCount = reader.Word(OffsetQdCount);
    const unsigned counts[3] = {reader.Word(OffsetAnCount), reader.Word(OffsetAnCount + 2),
                                reader.Word(OffsetArCount)};
    size_t position = HeaderSize;
    if (!ReadQuestions(reader, position, reply, rules)) {
        reply.Malformed = true;
        return reply;
    }
    std::vector<TRecordView>* sections[3] = {&reply.Answer, &reply.Authority, &reply.Additional};
    for (int s = 0; s < (window ? 1 : 3); ++s) {
        // Each record takes at least 11 bytes, so no count can make the vector outgrow the
        // message.
        const size_t left = position < reader.Size() ? reader.Size() - position : 0;
        sections[s]->reserve(std::min<size_t>(counts[s], left / 11 + 1));
        for (unsigned i = 0; i < counts[s]; ++i) {
            // For the window a record past the end reads as zeros: type 0, which has no text.
            if (window && position >= reader.Size()) {
                break;
            }
            TRecordView record;
            if (!ReadRecord(reader, position, record, rules)) {
                reply.Malformed = true;
                return reply;
            }
            if (s == 2 && record.Type == TypeOPT && !reply.HasOpt && record.Owner.size() == 1) {
                TakeOpt(record, reply);
                continue;
            }
            sections[s]->push_back(std::move(record));
        }
    }
    return reply;
}
