/*
 * Turns one record's RDATA into dig-style presentation text and maps between record type numbers
 * and mnemonics. PresentRdata sets a TRdata cursor over the RDATA and looks up the type's row with
 * FindRecordType, a binary search over the number-ordered table. Present then reads the row's
 * fields in order through FieldText. TRdata's FOk flag is shared by every reader: once one read
 * fails, all later reads return empty or zero. Any failed field, leftover byte or empty result
 * makes PresentRdata fall back to GenericRdata's "\# LENGTH HEX".
 */
#include "RecordTypes.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "SvcParams.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Reads one record's RDATA field by field; any read past the RDATA spoils the whole form.
class TRdata {
public:
    // Positions are offsets into the whole message, not into the RDATA, so Name can follow
    // compression pointers that land before the RDATA.
    TRdata(const TReply& reply, const TRecordView& record)
        : FReader(reply.Message), FPosition(record.RdataOffset),
          FEnd(record.RdataOffset + record.RdLength) {}

    bool Ok() const { return FOk; }
    void Fail() { FOk = false; }
    bool AtEnd() const { return FPosition == FEnd; }
    // After a failure this reports nothing left, so a following Rest asks for zero bytes.
    size_t Left() const { return FOk ? FEnd - FPosition : 0; }

    std::string_view Take(size_t n) {
        // Comparing the remaining length rather than FPosition + n cannot overflow; it keeps
        // FPosition <= FEnd.
        if (!FOk || FEnd - FPosition < n) {
            FOk = false;
            return {};
        }
        const std::string_view bytes = FReader.Bytes(FPosition, n);
        FPosition += n;
        return bytes;
    }
    std::string_view Rest() { return Take(Left()); }
    unsigned U8() {
        const std::string_view b = Take(1);
        // A failed read yields 0, so numbers built from failed reads are 0; callers must check Ok
        // rather than the value.
        return b.empty() ? 0 : static_cast<unsigned char>(b[0]);
    }
    unsigned U16() { return (U8() << 8) | U8(); }
    uint32_t U32() { return (static_cast<uint32_t>(U16()) << 16) | U16(); }
    std::string Number8() { return std::to_string(U8()); }
    std::string Number16() { return std::to_string(U16()); }
    std::string Number32() { return std::to_string(U32()); }

    // An absolute name with its final dot; compressed names are followed, as RFC 3597 allows
    // for the types of RFC 1035 and as readers do for the rest.
    std::string Name() {
        if (!FOk) {
            return {};
        }
        std::string wire;
        size_t at = FPosition;
        // The name starts at FPosition but may jump anywhere earlier; only the position after it
        // (after the first pointer, if any) must stay within FEnd, or the name ran past the RDATA.
        if (!ReadWireName(FReader, at, wire) || at > FEnd) {
            FOk = false;
            return {};
        }
        FPosition = at;
        const std::string shown = WireNamePresented(wire);
        // WireNamePresented already gives "." for the root, so no second dot is added;
        // "example.org" becomes "example.org.".
        return shown == "." ? shown : shown + ".";
    }

    // A character-string in quotes: '"' and '\' escaped by a backslash, unsafe bytes as \DDD.
    std::string String() {
        // The length byte comes first; a length larger than the bytes left makes Take fail the
        // whole form.
        const size_t length = U8();
        return Quoted(Take(length));
    }

    static std::string Quoted(std::string_view bytes) {
        std::string out = "\"";
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            // Unsafe bytes are tested first, so a byte gets at most one kind of escape.
            if (IsUnsafeByte(c)) {
                AppendDecimalEscape(out, c);
            } else if (c == '"' || c == '\\') {
                out += '\\';
                out += ch;
            } else {
                out += ch;
            }
        }
        return out + "\"";
    }

    // RFC 4034 4.1.2's windows of type bits, as mnemonics.
    std::string TypeBitmap() {
        std::string out;
        int lastWindow = -1;
        while (FOk && !AtEnd()) {
            const unsigned window = U8();
            const unsigned length = U8();
            // Windows must strictly ascend, starting from window 0 allowed by -1, and each bitmap
            // holds 1 to 32 bytes, since 32 bytes cover a window's 256 types.
            if (static_cast<int>(window) <= lastWindow || length == 0 || length > 32) {
                FOk = false;
                return {};
            }
            lastWindow = static_cast<int>(window);
            const std::string_view bits = Take(length);
            for (size_t i = 0; i < bits.size(); ++i) {
                for (int b = 0; b < 8; ++b) {
                    if ((static_cast<unsigned char>(bits[i]) & (0x80 >> b)) != 0) {
                        out += ' ';
                        // The type is window * 256 + byte index * 8 + bit; for example window 0,
                        // byte 0, mask 0x40 (b = 1) gives type 1, shown as " A".
                        out += RecordTypeName(static_cast<uint16_t>(size_t{window} * 256 + i * 8 +
                                                                    static_cast<size_t>(b)));
                    }
                }
            }
        }
        return out;
    }

private:
    TWireReader FReader;
    size_t FPosition;
    size_t FEnd;
    bool FOk = true;
};

std::string Timestamp(uint32_t seconds) {
    const std::time_t t = seconds;
    std::tm tm{};
    // UTC time, so 0 seconds gives "19700101000000".
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// LOC's size and precisions: a mantissa and a power of ten, in centimetres.
std::string LocSize(unsigned byte, bool& ok) {
    // The high nibble is the mantissa and the low one the power of ten; 0x13 is 1 * 10^3 cm, shown
    // as "10m".
    const unsigned mantissa = byte >> 4;
    const unsigned exponent = byte & 15;
    if (mantissa > 9 || exponent > 9) {
        ok = false;
        return {};
    }
    // Whole metres from a power of 100 up, as dig writes them; centimetres below.
    if (exponent < 2) {
        char text[16];
        // Below 1 m the value is written as centimetres: 0x11 gives 10 cm, "0.10m", and 0x10 gives
        // 1 cm, "0.01m".
        std::snprintf(text, sizeof text, "0.%02um", exponent == 0 ? mantissa : mantissa * 10);
        return text;
    }
    unsigned long long metres = mantissa;
    // The loop multiplies exponent - 2 times, so 0x99 gives 9 * 10^7 m, well within unsigned long
    // long.
    for (unsigned i = 2; i < exponent; ++i) {
        metres *= 10;
    }
    return std::to_string(metres) + "m";
}

std::string LocAngle(uint32_t value, char positive, char negative) {
    // 2^31 marks the equator or prime meridian; 2^31 + 3600000 is one degree, "1 0 0.000 N".
    const long long offset = static_cast<long long>(value) - (1LL << 31);
    const char hemisphere = offset < 0 ? negative : positive;
    long long ms = offset < 0 ? -offset : offset; // thousandths of an arc second
    const long long degrees = ms / 3600000;
    ms %= 3600000;
    const long long minutes = ms / 60000;
    ms %= 60000;
    char text[64];
    std::snprintf(text, sizeof text, "%lld %lld %lld.%03lld %c", degrees, minutes, ms / 1000,
                  ms % 1000, hemisphere);
    return text;
}

std::string Loc(TRdata& d) {
    // Only LOC version 0 is read; any other version returns empty, which FieldText turns into a
    // failure.
    if (d.U8() != 0) {
        return {};
    }
    bool ok = true;
    const std::string size = LocSize(d.U8(), ok);
    const std::string horizontal = LocSize(d.U8(), ok);
    const std::string vertical = LocSize(d.U8(), ok);
    const uint32_t latitude = d.U32();
    const uint32_t longitude = d.U32();
    // Altitude is in centimetres above a base 100000 m below the reference, so a raw 9999950 gives
    // -50 cm, "-0.50m".
    const long long altitude = static_cast<long long>(d.U32()) - 10000000;
    if (!ok || !d.Ok()) {
        return {};
    }
    const long long a = altitude < 0 ? -altitude : altitude;
    char alt[48];
    std::snprintf(alt, sizeof alt, "%s%lld.%02lldm", altitude < 0 ? "-" : "", a / 100, a % 100);
    return LocAngle(latitude, 'N', 'S') + " " + LocAngle(longitude, 'E', 'W') + " " + alt + " " +
           size + " " + horizontal + " " + vertical;
}

// Every parameter as " key=value" (no-default-alpn without a value); false when one is out of
// order or does not parse as its key's.
bool SvcParams(TRdata& d, std::string& out) {
    long lastKey = -1;
    while (d.Ok() && !d.AtEnd()) {
        const unsigned key = d.U16();
        const unsigned length = d.U16();
        std::string_view value = d.Take(length);
        // Keys must strictly ascend; a value length past the RDATA fails Take and so the whole
        // list.
        if (!d.Ok() || static_cast<long>(key) <= lastKey) {
            return false;
        }
        lastKey = key;
        out += ' ' + SvcKey(key);
        std::string text;
        if (!SvcParamValue(key, value, text)) {
            return false;
        }
        // For keys 0 to 2 an empty value leaves the bare key; any higher key always gets "=", even
        // with an empty value.
        if (!text.empty() || key > 2) {
            out += '=' + text;
        }
    }
    return d.Ok();
}

// EUI48 and EUI64 (RFC 7043): hex pairs in lower case joined by "-".
std::string Eui(TRdata& d, size_t size) {
    // The size must be exact: a 7-byte EUI48 fails, not just a 5-byte one.
    if (d.Left() != size) {
        d.Fail();
        return {};
    }
    std::string text;
    for (const char c : d.Take(size)) {
        // Each byte becomes two hex digits, which are lowered at the end, giving for example
        // "00-1a-2b-3c-4d-5e".
        text += (text.empty() ? "" : "-") + UpperHex(std::string_view(&c, 1));
    }
    return AsciiLower(text);
}

// CAA's tag (RFC 8659 4.1): not empty, letters and digits only.
std::string CaaTag(TRdata& d) {
    const size_t length = d.U8();
    const std::string_view tag = d.Take(length);
    for (const char c : tag) {
        const auto u = static_cast<unsigned char>(c);
        // A bad character fails d, but the loop still runs to the end; Present discards the text
        // once d has failed.
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) {
            d.Fail();
        }
    }
    if (tag.empty()) {
        d.Fail();
    }
    return std::string(tag);
}

// The rest of the RDATA, at least minimum bytes of it, shown by show.
std::string RestAs(TRdata& d, size_t minimum, std::string (*show)(std::string_view)) {
    // ZONEMD asks for 12 bytes; the other callers ask for 1, so empty rest fails them.
    if (d.Left() < minimum) {
        d.Fail();
        return {};
    }
    return show(d.Rest());
}

// NSEC3's and NSEC3PARAM's length-prefixed salt.
std::string Salt(TRdata& d) {
    const size_t length = d.U8();
    const std::string_view salt = d.Take(length);
    // An empty salt shows as "-", as the presentation form requires, and is not treated as a
    // failure.
    return salt.empty() ? std::string("-") : UpperHex(salt);
}

// NSEC3's length-prefixed next hashed owner, never empty.
std::string Hash(TRdata& d) {
    const size_t length = d.U8();
    const std::string_view hash = d.Take(length);
    if (hash.empty()) {
        d.Fail();
    }
    return Base32HexEncoded(hash);
}

// One field's text; a field that cannot be read marks d.
std::string FieldText(TRdataField field, TRdata& d) {
    // End is never passed by Present, which stops at the first End.
    switch (field) {
    case TRdataField::End:
        return {};
    case TRdataField::Name:
        return d.Name();
    case TRdataField::U8:
        return d.Number8();
    case TRdataField::U16:
        return d.Number16();
    case TRdataField::U32:
        return d.Number32();
    case TRdataField::Ipv4: {
        const std::string_view bytes = d.Take(4);
        return d.Ok() ? AddressText(bytes) : std::string();
    }
    case TRdataField::Ipv6: {
        const std::string_view bytes = d.Take(16);
        return d.Ok() ? AddressText(bytes) : std::string();
    }
    case TRdataField::String:
        return d.String();
    case TRdataField::Strings: {
        std::string text = d.String();
        // At least one string is read, so empty RDATA fails here.
        while (d.Ok() && !d.AtEnd()) {
            text += ' ' + d.String();
        }
        return text;
    }
    case TRdataField::Quoted:
        // The rest may be empty, giving "\"\"".
        return TRdata::Quoted(d.Rest());
    case TRdataField::Covered:
        return RecordTypeName(static_cast<uint16_t>(d.U16()));
    case TRdataField::Time:
        return Timestamp(d.U32());
    case TRdataField::Hex:
        return RestAs(d, 1, UpperHex);
    case TRdataField::Digest:
        return RestAs(d, 12, UpperHex);
    case TRdataField::Base64:
        return RestAs(d, 1, Base64Encoded);
    case TRdataField::Salt:
        return Salt(d);
    case TRdataField::Hash:
        return Hash(d);
    case TRdataField::Eui48:
        return Eui(d, 6);
    case TRdataField::Eui64:
        return Eui(d, 8);
    case TRdataField::CaaTag:
        return CaaTag(d);
    case TRdataField::TypeBitmap:
        return d.TypeBitmap();
    case TRdataField::SvcParams: {
        std::string params;
        if (!SvcParams(d, params)) {
            d.Fail();
        }
        return params;
    }
    case TRdataField::Loc: {
        std::string text = Loc(d);
        if (text.empty()) {
            d.Fail();
        }
        return text;
    }
    }
    // Reached only for a value outside the enumerators.
    return {};
}

// The presentation form: the row's fields in order, or empty when the type has none or a field
// cannot be read.
std::string Present(const TRecordTypeInfo& info, TRdata& d) {
    std::string text;
    bool first = true;
    // Rows written with {} hold only End, which is the zero value, so they yield empty text and
    // PresentRdata uses the generic form.
    for (const TRdataField field : info.Fields) {
        if (field == TRdataField::End) {
            break;
        }
        // These two write a space before each of their items themselves.
        const bool ownSpace = field == TRdataField::TypeBitmap || field == TRdataField::SvcParams;
        const std::string part = FieldText(field, d);
        if (!d.Ok()) {
            return {};
        }
        // MX gives "10 mail.example."; NSEC gives "host.example. A RRSIG", because the bitmap
        // brings its own leading spaces.
        text += (first || ownSpace ? "" : " ") + part;
        first = false;
    }
    return text;
}

} // namespace

std::string AddressText(std::string_view bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    // Any size other than 4 is read as IPv6; text starts zeroed, so a failed inet_ntop returns "".
    inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

const std::vector<TRecordTypeInfo>& RecordTypeTable() {
    // Built once on first call; C++ makes that static initialisation safe across threads.
    static const std::vector<TRecordTypeInfo> table(std::begin(RecordTypeRows::Rows),
                                                    std::end(RecordTypeRows::Rows));
    return table;
}

const TRecordTypeInfo* FindRecordType(uint16_t type) {
    const std::vector<TRecordTypeInfo>& table = RecordTypeTable();
    // lower_bound needs Rows in ascending Type order, which the table keeps.
    const auto it =
        std::lower_bound(table.begin(), table.end(), type,
                         [](const TRecordTypeInfo& i, uint16_t t) { return i.Type < t; });
    return it != table.end() && it->Type == type ? &*it : nullptr;
}

bool RecordTypeFromText(std::string_view text, uint16_t& type) {
    for (const TRecordTypeInfo& info : RecordTypeTable()) {
        // Mnemonics are tried first, case-insensitively, so "nsap-ptr" matches before the TYPE
        // form is considered.
        if (AsciiSameText(text, info.Mnemonic)) {
            type = info.Type;
            return true;
        }
    }
    if (text.size() > 4 && AsciiSameText(text.substr(0, 4), "TYPE")) {
        unsigned value = 0;
        const char* first = text.data() + 4;
        const char* last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, value);
        // Rejects "TYPE0", "TYPE01" (leading zero), values above 65535 and anything after the
        // digits; "type99" gives 99. The size > 4 check ensures first points at a character.
        if (ec == std::errc() && end == last && *first != '0' && value >= 1 && value <= 65535) {
            type = static_cast<uint16_t>(value);
            return true;
        }
    }
    return false;
}

std::string RecordTypeName(uint16_t type) {
    const TRecordTypeInfo* info = FindRecordType(type);
    // For example 300 gives "TYPE300".
    return info != nullptr ? info->Mnemonic : "TYPE" + std::to_string(type);
}

std::string GenericRdata(std::string_view rdata) {
    // Empty RDATA gives "\# 0"; the bytes 0A 0B give "\# 2 0A0B".
    std::string text = "\\# " + std::to_string(rdata.size());
    if (!rdata.empty()) {
        text += ' ' + UpperHex(rdata);
    }
    return text;
}

std::string PresentRdata(const TReply& reply, const TRecordView& record) {
    TRdata d(reply, record);
    const TRecordTypeInfo* info = FindRecordType(record.Type);
    std::string text = info != nullptr ? Present(*info, d) : std::string();
    // Leftover bytes also force the generic form: a 5-byte A record is shown as "\# 5 ...".
    if (text.empty() || !d.Ok() || !d.AtEnd()) {
        return GenericRdata(reply.Rdata(record));
    }
    return text;
}
