#include "Reply.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"

using namespace DnsProtocol;

namespace {

unsigned char Fold(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// Reads one record's fixed fields after its owner; false when they run past the end.
bool ReadRecord(const TWireReader& reader, size_t& position, TRecordView& record) {
    if (!ReadWireName(reader, position, record.Owner)) {
        return false;
    }
    if (position + TypeClassTtl + 2 > reader.Size()) {
        return false;
    }
    record.Type = reader.Word(position);
    record.Class = reader.Word(position + 2);
    record.Ttl = reader.Long(position + 4);
    record.RdLength = reader.Word(position + 8);
    position += TypeClassTtl + 2;
    record.RdataOffset = static_cast<uint32_t>(position);
    if (position + record.RdLength > reader.Size()) {
        return false;
    }
    position += record.RdLength;
    return true;
}

} // namespace

bool ReadWireName(const TWireReader& reader, size_t& position, std::string& wire) {
    wire.clear();
    size_t cursor = position;
    // Every pointer must land below everything this name has read, so no loop can form; and no
    // real name needs more pointers than it has labels.
    size_t lowest = position;
    int pointersLeft = MaxPointersPerName;
    bool jumped = false;
    for (;;) {
        if (cursor >= reader.Size()) {
            return false;
        }
        const unsigned b = reader.Byte(cursor);
        if (b == 0) {
            wire += '\0';
            if (!jumped) {
                position = cursor + 1;
            }
            return wire.size() <= MaxNameText;
        }
        if (b >= PointerMark) {
            if (cursor + 1 >= reader.Size()) {
                return false;
            }
            const size_t target = ((b & PointerOffsetMask) << 8) | reader.Byte(cursor + 1);
            if (!jumped) {
                position = cursor + 2;
                jumped = true;
            }
            if (target >= lowest || pointersLeft-- == 0) {
                return false;
            }
            lowest = target;
            cursor = target;
            continue;
        }
        // Lengths 64-191 are reserved label types this reader does not know.
        if (b > 63 || cursor + 1 + b > reader.Size()) {
            return false;
        }
        wire.append(reader.Bytes(cursor, 1 + b));
        if (wire.size() >= MaxNameText) {
            return false; // the closing zero byte would make it 256 or more
        }
        cursor += 1 + b;
    }
}

bool SameWireName(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    // Length bytes are at most 63 and never letters, so folding them changes nothing.
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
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

TReply ParseReply(std::string message) {
    TReply reply;
    reply.Message = std::move(message);
    const TWireReader reader(reply.Message);
    if (reader.Size() < HeaderSize) {
        reply.Malformed = true;
        reply.Id = reader.Word(OffsetId);
        reply.Flags = reader.Word(OffsetFlags);
        return reply;
    }
    reply.Id = reader.Word(OffsetId);
    reply.Flags = reader.Word(OffsetFlags);
    reply.QdCount = reader.Word(OffsetQdCount);
    const unsigned counts[3] = {reader.Word(OffsetAnCount), reader.Word(OffsetAnCount + 2),
                                reader.Word(OffsetArCount)};
    size_t position = HeaderSize;
    for (unsigned i = 0; i < reply.QdCount; ++i) {
        std::string name;
        if (!ReadWireName(reader, position, name) || position + QuestionTail > reader.Size()) {
            reply.Malformed = true;
            return reply;
        }
        if (i == 0) {
            reply.HasQuestion = true;
            reply.QuestionName = std::move(name);
            reply.QuestionType = reader.Word(position);
            reply.QuestionClass = reader.Word(position + 2);
        }
        position += QuestionTail;
    }
    std::vector<TRecordView>* sections[3] = {&reply.Answer, &reply.Authority, &reply.Additional};
    for (int s = 0; s < 3; ++s) {
        // Each record takes at least 11 bytes, so no count can make the vector outgrow the
        // message.
        sections[s]->reserve(std::min<size_t>(counts[s], (reader.Size() - position) / 11 + 1));
        for (unsigned i = 0; i < counts[s]; ++i) {
            TRecordView record;
            if (!ReadRecord(reader, position, record)) {
                reply.Malformed = true;
                return reply;
            }
            if (s == 2 && record.Type == TypeOPT && !reply.HasOpt && record.Owner.size() == 1) {
                reply.HasOpt = true;
                reply.OptPayload = record.Class;
                reply.OptExtendedRcode = static_cast<uint8_t>(record.Ttl >> 24);
                reply.OptVersion = static_cast<uint8_t>(record.Ttl >> 16);
                reply.OptFlags = static_cast<uint16_t>(record.Ttl);
                continue;
            }
            sections[s]->push_back(std::move(record));
        }
    }
    return reply;
}
