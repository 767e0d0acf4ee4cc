#include "WireReader.h"

#include "DnsProtocol.h"

#include <algorithm>
#include <cstring>

using namespace DnsProtocol;

uint16_t DecodeWord(std::string_view message, size_t offset) noexcept {
    if (offset >= message.size() || message.size() - offset < 2) {
        return 0;
    }
    return static_cast<uint16_t>((static_cast<unsigned char>(message[offset]) << 8) |
                                 static_cast<unsigned char>(message[offset + 1]));
}

namespace {

// A decoded name's text, cut at MaxNameText bytes; kept on the stack so that decoding a
// name allocates nothing.
class TNameText {
public:
    size_t Size() const noexcept { return FLength; }
    bool Full() const noexcept { return FLength >= MaxNameText; }
    void Append(char c) noexcept {
        if (FLength < MaxNameText) {
            FText[FLength++] = c;
        }
    }
    void Append(std::string_view bytes) noexcept {
        const size_t take = std::min(bytes.size(), MaxNameText - FLength);
        if (take == 0) {
            return; // an empty view may hold no pointer at all
        }
        std::memcpy(FText + FLength, bytes.data(), take);
        FLength += take;
    }
    std::string_view View() const noexcept { return {FText, FLength}; }

private:
    char FText[MaxNameText];
    size_t FLength = 0;
};

} // namespace

void DecodeNameInto(const TWireReader& reader, size_t& position, std::string& out) {
    TNameText text;
    size_t cursor = position;
    // Every pointer followed must land below everything this name has read, so each jump goes
    // strictly backwards and no loop can form.
    size_t lowest = position;
    // Backward-only still allows thousands of jumps in one message; no real name needs more
    // pointers than it has labels.
    int pointersLeft = MaxPointersPerName;
    bool jumped = false;
    // A pointer's target is a name of its own: its first label takes no "." before it.
    size_t segmentStart = 0;
    for (;;) {
        const unsigned b = reader.Byte(cursor);
        if (b == 0) {
            ++cursor;
            break;
        }
        if (b >= PointerMark) {
            const size_t target = ((b & PointerOffsetMask) << 8) | reader.Byte(cursor + 1);
            if (!jumped) {
                position = cursor + 2;
                jumped = true;
            }
            // A full text needs nothing from the target, so stop there as well.
            if (target >= lowest || pointersLeft == 0 || text.Full()) {
                break;
            }
            --pointersLeft;
            if (text.Size() > segmentStart) {
                text.Append('.');
                segmentStart = text.Size();
            }
            lowest = target;
            cursor = target;
            if (reader.Byte(cursor) >= PointerMark) {
                const auto [end, jumps] = reader.PointerRun(cursor);
                if (jumps > pointersLeft) {
                    break;
                }
                pointersLeft -= jumps;
                lowest = end;
                cursor = end;
            }
            continue;
        }
        if (text.Size() > segmentStart) {
            text.Append('.');
        }
        text.Append(reader.Bytes(cursor + 1, b));
        cursor += 1 + b;
        // Past the text cap only the end of the name matters, and once a pointer was taken the
        // caller's position is already known.
        if (jumped && text.Full()) {
            break;
        }
    }
    if (!jumped) {
        position = cursor;
    }
    out.assign(text.View());
}

std::string_view CharacterString(const TWireReader& reader, size_t& cursor, size_t limit) {
    if (cursor >= limit) {
        return {};
    }
    const size_t length = reader.Byte(cursor);
    ++cursor;
    const size_t available = cursor < limit ? limit - cursor : 0;
    const size_t take = length < available ? length : available;
    std::string_view bytes = reader.Bytes(cursor, take);
    cursor += take;
    return bytes;
}
