/*
 * Reads big-endian words and character-strings from a message without going past its end or the
 * given limit, giving 0 or a shortened string instead.
 */
#include "WireReader.h"

#include "DnsProtocol.h"

using namespace DnsProtocol;

uint16_t DecodeWord(std::string_view message, size_t offset) noexcept {
    // The subtraction form keeps offset + 2 from overflowing near the top of size_t.
    if (offset >= message.size() || message.size() - offset < 2) {
        return 0;
    }
    return static_cast<uint16_t>((static_cast<unsigned char>(message[offset]) << 8) |
                                 static_cast<unsigned char>(message[offset + 1]));
}

std::string_view CharacterString(const TWireReader& reader, size_t& cursor, size_t limit) {
    if (cursor >= limit) {
        return {};
    }
    const size_t length = reader.Byte(cursor);
    ++cursor;
    // A length byte claiming more than is left before limit is cut; for example, length 10 with 4
    // bytes left takes 4.
    const size_t available = cursor < limit ? limit - cursor : 0;
    const size_t take = length < available ? length : available;
    std::string_view bytes = reader.Bytes(cursor, take);
    cursor += take;
    return bytes;
}
