#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DnsProtocol.h"

// 0 unless both bytes offset and offset + 1 lie inside the message.
uint16_t DecodeWord(std::string_view message, size_t offset) noexcept;

// The one way decoding touches a message: a byte past the end reads as 0.
class TWireReader {
public:
    explicit TWireReader(std::string_view message) noexcept : FMessage(message) {}
    unsigned Byte(size_t offset) const noexcept {
        return offset < FMessage.size() ? static_cast<unsigned char>(FMessage[offset]) : 0u;
    }
    uint16_t Word(size_t offset) const noexcept { return DecodeWord(FMessage, offset); }
    uint32_t Long(size_t offset) const noexcept {
        return (static_cast<uint32_t>(Word(offset)) << 16) | Word(offset + 2);
    }
    // The bytes of [offset, offset + length) that lie inside the message.
    std::string_view Bytes(size_t offset, size_t length) const noexcept {
        if (offset >= FMessage.size()) {
            return {};
        }
        return FMessage.substr(offset, length);
    }
    size_t Size() const noexcept { return FMessage.size(); }

    // From offset p, reached by a jump, a run of pointers that each point below themselves
    // appends nothing to a name. Gives where the run ends and how many jumps it takes; each
    // offset is worked out once per message, so long chains repeated in every record cost
    // their length once, not once per record.
    std::pair<size_t, int> PointerRun(size_t p) const {
        if (FRuns.empty()) {
            FRuns.assign(size_t{1} << 14, Unknown);
        }
        FPath.clear();
        size_t cursor = p;
        while (FRuns[cursor] == Unknown) {
            const size_t next = BackwardTarget(cursor);
            if (next == cursor) {
                FRuns[cursor] = static_cast<uint32_t>(cursor << 16);
                break;
            }
            FPath.push_back(static_cast<uint16_t>(cursor));
            cursor = next;
        }
        for (auto it = FPath.rbegin(); it != FPath.rend(); ++it) {
            const uint32_t below = FRuns[cursor];
            FRuns[*it] = (below & 0xFFFF0000u) | ((below & 0xFFFFu) + 1);
            cursor = *it;
        }
        return {FRuns[p] >> 16, static_cast<int>(FRuns[p] & 0xFFFFu)};
    }

private:
    static constexpr uint32_t Unknown = 0xFFFFFFFFu;

    // The target of the pointer at offset p when it points below p; p itself otherwise.
    size_t BackwardTarget(size_t p) const noexcept {
        const unsigned b = Byte(p);
        if (b < DnsProtocol::PointerMark) {
            return p;
        }
        const size_t target = ((b & DnsProtocol::PointerOffsetMask) << 8) | Byte(p + 1);
        return target < p ? target : p;
    }

    std::string_view FMessage;
    mutable std::vector<uint32_t> FRuns;
    mutable std::vector<uint16_t> FPath;
};

// Reads the character-string at cursor, never past limit, and moves cursor past it.
std::string_view CharacterString(const TWireReader& reader, size_t& cursor, size_t limit);
