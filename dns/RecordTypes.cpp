#include "RecordTypes.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

using W = TWindowForm;

// Types without a presentation form in an RFC, and meta types, are left out: -t takes them as
// numbers.
const std::vector<TRecordTypeInfo> Table = {
    {1, "A", W::Address4, true},
    {2, "NS", W::Name, true},
    {3, "MD", W::Name, false},
    {4, "MF", W::Name, false},
    {5, "CNAME", W::Name, true},
    {6, "SOA", W::Soa, true},
    {7, "MB", W::Name, false},
    {8, "MG", W::Name, false},
    {9, "MR", W::Name, false},
    {10, "NULL", W::None, false},
    {11, "WKS", W::None, false},
    {12, "PTR", W::Name, true},
    {13, "HINFO", W::TwoStrings, true},
    {14, "MINFO", W::TwoNames, false},
    {15, "MX", W::PrefName, true},
    {16, "TXT", W::Strings, true},
    {17, "RP", W::TwoNames, false},
    {18, "AFSDB", W::PrefName, false},
    {19, "X25", W::OneString, false},
    {20, "ISDN", W::TwoStrings, false},
    {21, "RT", W::PrefName, false},
    {22, "NSAP", W::Hex, false},
    {23, "NSAP-PTR", W::Name, false},
    {24, "SIG", W::None, false},
    {25, "KEY", W::None, false},
    {26, "PX", W::PrefNames, false},
    {27, "GPOS", W::ThreeStrings, false},
    {28, "AAAA", W::None, true},
    {29, "LOC", W::None, true},
    {30, "NXT", W::None, false},
    {33, "SRV", W::None, true},
    {35, "NAPTR", W::None, true},
    {36, "KX", W::PrefName, false},
    {37, "CERT", W::None, true},
    {38, "A6", W::None, false},
    {39, "DNAME", W::None, true},
    {42, "APL", W::None, false},
    {43, "DS", W::None, true},
    {44, "SSHFP", W::None, true},
    {45, "IPSECKEY", W::None, true},
    {46, "RRSIG", W::None, true},
    {47, "NSEC", W::None, true},
    {48, "DNSKEY", W::None, true},
    {49, "DHCID", W::None, true},
    {50, "NSEC3", W::None, true},
    {51, "NSEC3PARAM", W::None, true},
    {52, "TLSA", W::None, true},
    {53, "SMIMEA", W::None, true},
    {55, "HIP", W::None, true},
    {59, "CDS", W::None, true},
    {60, "CDNSKEY", W::None, true},
    {61, "OPENPGPKEY", W::None, true},
    {62, "CSYNC", W::None, true},
    {63, "ZONEMD", W::None, true},
    {64, "SVCB", W::None, true},
    {65, "HTTPS", W::None, true},
    {99, "SPF", W::None, true},
    {104, "NID", W::None, false},
    {105, "L32", W::None, false},
    {106, "L64", W::None, false},
    {107, "LP", W::None, false},
    {108, "EUI48", W::None, true},
    {109, "EUI64", W::None, true},
    {256, "URI", W::None, true},
    {257, "CAA", W::None, true},
    {259, "DOA", W::None, false},
    {260, "AMTRELAY", W::None, false},
    {32769, "DLV", W::None, false},
};

std::string Hex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += Digits[c >> 4];
        out += Digits[c & 15];
    }
    return out;
}

std::string Base64(std::string_view bytes) {
    static constexpr char Digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += Digits[v >> 18];
        out += Digits[(v >> 12) & 63];
        out += Digits[(v >> 6) & 63];
        out += Digits[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += Digits[v >> 18];
        out += Digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? Digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// RFC 4648's base32 with the extended hex alphabet, lower case and unpadded, as NSEC3 owners are
// written.
std::string Base32Hex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char ch : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 5) {
            out += Digits[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) {
        out += Digits[(buffer << (5 - bits)) & 31];
    }
    return out;
}

// Reads one record's RDATA field by field; any read past the RDATA spoils the whole form.
class TRdata {
public:
    TRdata(const TReply& reply, const TRecordView& record)
        : FReader(reply.Message), FPosition(record.RdataOffset),
          FEnd(record.RdataOffset + record.RdLength) {}

    bool Ok() const { return FOk; }
    bool AtEnd() const { return FPosition == FEnd; }
    size_t Left() const { return FOk ? FEnd - FPosition : 0; }

    std::string_view Take(size_t n) {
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
        if (!ReadWireName(FReader, at, wire) || at > FEnd) {
            FOk = false;
            return {};
        }
        FPosition = at;
        const std::string shown = WireNamePresented(wire);
        return shown == "." ? shown : shown + ".";
    }

    // A character-string in quotes: '"' and '\' escaped by a backslash, unsafe bytes as \DDD.
    std::string String() {
        const size_t length = U8();
        return Quoted(Take(length));
    }

    static std::string Quoted(std::string_view bytes) {
        std::string out = "\"";
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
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

std::string Address(int family, std::string_view bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
}

std::string Timestamp(uint32_t seconds) {
    const std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// LOC's size and precisions: a mantissa and a power of ten, in centimetres.
std::string LocSize(unsigned byte, bool& ok) {
    const unsigned mantissa = byte >> 4;
    const unsigned exponent = byte & 15;
    if (mantissa > 9 || exponent > 9) {
        ok = false;
        return {};
    }
    // Whole metres from a power of 100 up, as dig writes them; centimetres below.
    if (exponent < 2) {
        char text[16];
        std::snprintf(text, sizeof text, "0.%02um", exponent == 0 ? mantissa : mantissa * 10);
        return text;
    }
    unsigned long long metres = mantissa;
    for (unsigned i = 2; i < exponent; ++i) {
        metres *= 10;
    }
    return std::to_string(metres) + "m";
}

std::string LocAngle(uint32_t value, char positive, char negative) {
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
    if (d.U8() != 0) {
        return {};
    }
    bool ok = true;
    const std::string size = LocSize(d.U8(), ok);
    const std::string horizontal = LocSize(d.U8(), ok);
    const std::string vertical = LocSize(d.U8(), ok);
    const uint32_t latitude = d.U32();
    const uint32_t longitude = d.U32();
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

const char* SvcKeyName(unsigned key) {
    static const char* names[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                  "ipv4hint",  "ech",  "ipv6hint",        "dohpath"};
    return key < std::size(names) ? names[key] : nullptr;
}

std::string SvcKey(unsigned key) {
    const char* name = SvcKeyName(key);
    return name != nullptr ? name : "key" + std::to_string(key);
}

// A value of a SvcParam in the form of RFC 9460 2.1: quoted when it holds a space or quote.
std::string SvcValue(std::string_view bytes, bool commasEscaped) {
    std::string out;
    bool quote = false;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnsafeByte(c)) {
            AppendDecimalEscape(out, c);
        } else if (c == '\\' || c == '"' || (commasEscaped && c == ',')) {
            out += '\\';
            out += ch;
        } else {
            quote = quote || c == ' ';
            out += ch;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

// False when a parameter is out of order or does not parse as its key's.
bool SvcParams(TRdata& d, std::string& out) {
    long lastKey = -1;
    while (d.Ok() && !d.AtEnd()) {
        const unsigned key = d.U16();
        const unsigned length = d.U16();
        std::string_view value = d.Take(length);
        if (!d.Ok() || static_cast<long>(key) <= lastKey) {
            return false;
        }
        lastKey = key;
        out += ' ' + SvcKey(key);
        std::string text;
        switch (key) {
        case 0:
            if (length == 0 || length % 2 != 0) {
                return false;
            }
            for (size_t i = 0; i < value.size(); i += 2) {
                const unsigned k = (static_cast<unsigned char>(value[i]) << 8) |
                                   static_cast<unsigned char>(value[i + 1]);
                text += (i == 0 ? "" : ",") + SvcKey(k);
            }
            break;
        case 1: {
            std::string items;
            size_t i = 0;
            while (i < value.size()) {
                const size_t n = static_cast<unsigned char>(value[i]);
                if (n == 0 || i + 1 + n > value.size()) {
                    return false;
                }
                items += (i == 0 ? "" : ",") + SvcValue(value.substr(i + 1, n), true);
                i += 1 + n;
            }
            if (items.empty()) {
                return false;
            }
            text = items;
            break;
        }
        case 2:
            if (length != 0) {
                return false;
            }
            continue;
        case 3:
            if (length != 2) {
                return false;
            }
            text = std::to_string((static_cast<unsigned char>(value[0]) << 8) |
                                  static_cast<unsigned char>(value[1]));
            break;
        case 4:
        case 6: {
            const size_t size = key == 4 ? 4 : 16;
            if (length == 0 || length % size != 0) {
                return false;
            }
            for (size_t i = 0; i < value.size(); i += size) {
                text += (i == 0 ? "" : ",") +
                        Address(key == 4 ? AF_INET : AF_INET6, value.substr(i, size));
            }
            break;
        }
        case 5:
            text = Base64(value);
            break;
        default:
            text = SvcValue(value, false);
            break;
        }
        if (!text.empty() || key > 2) {
            out += '=' + text;
        }
    }
    return d.Ok();
}

// The presentation form, or empty when the RDATA does not parse as the type's.
std::string Present(uint16_t type, TRdata& d) {
    switch (type) {
    case 1:
        return d.Left() == 4 ? Address(AF_INET, d.Take(4)) : std::string();
    case 28:
        return d.Left() == 16 ? Address(AF_INET6, d.Take(16)) : std::string();
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
    case 23:
    case 39:
        return d.Name();
    case 6: {
        std::string text = d.Name();
        text += ' ' + d.Name();
        for (int i = 0; i < 5; ++i) {
            text += ' ' + d.Number32();
        }
        return text;
    }
    case 13: {
        std::string text = d.String();
        return text + ' ' + d.String();
    }
    case 14:
    case 17: {
        std::string text = d.Name();
        return text + ' ' + d.Name();
    }
    case 15:
    case 18:
    case 21:
    case 36: {
        std::string text = d.Number16();
        return text + ' ' + d.Name();
    }
    case 16:
    case 99: {
        std::string text;
        do {
            text += (text.empty() ? "" : " ") + d.String();
        } while (d.Ok() && !d.AtEnd());
        return text;
    }
    case 29:
        return Loc(d);
    case 33: {
        std::string text = d.Number16();
        text += ' ' + d.Number16();
        text += ' ' + d.Number16();
        return text + ' ' + d.Name();
    }
    case 35: {
        std::string text = d.Number16();
        text += ' ' + d.Number16();
        for (int i = 0; i < 3; ++i) {
            text += ' ' + d.String();
        }
        return text + ' ' + d.Name();
    }
    case 43:
    case 59:
    case 32769: {
        std::string text = d.Number16();
        text += ' ' + d.Number8();
        text += ' ' + d.Number8();
        return d.Left() == 0 ? std::string() : text + ' ' + Hex(d.Rest());
    }
    case 44: {
        std::string text = d.Number8();
        text += ' ' + d.Number8();
        return d.Left() == 0 ? std::string() : text + ' ' + Hex(d.Rest());
    }
    case 46: {
        std::string text = RecordTypeName(static_cast<uint16_t>(d.U16()));
        text += ' ' + d.Number8();
        text += ' ' + d.Number8();
        text += ' ' + d.Number32();
        text += ' ' + Timestamp(d.U32());
        text += ' ' + Timestamp(d.U32());
        text += ' ' + d.Number16();
        text += ' ' + d.Name();
        return d.Left() == 0 ? std::string() : text + ' ' + Base64(d.Rest());
    }
    case 47: {
        std::string text = d.Name();
        return text + d.TypeBitmap();
    }
    case 48:
    case 60: {
        std::string text = d.Number16();
        text += ' ' + d.Number8();
        text += ' ' + d.Number8();
        return d.Left() == 0 ? std::string() : text + ' ' + Base64(d.Rest());
    }
    case 49:
    case 61:
        return d.Left() == 0 ? std::string() : Base64(d.Rest());
    case 50:
    case 51: {
        std::string text = d.Number8();
        text += ' ' + d.Number8();
        text += ' ' + d.Number16();
        const size_t saltLength = d.U8();
        const std::string_view salt = d.Take(saltLength);
        text += ' ' + (salt.empty() ? std::string("-") : Hex(salt));
        if (type == 51) {
            return text;
        }
        const size_t hashLength = d.U8();
        const std::string_view hash = d.Take(hashLength);
        if (hash.empty()) {
            return {};
        }
        text += ' ' + Base32Hex(hash);
        return text + d.TypeBitmap();
    }
    case 52:
    case 53: {
        std::string text = d.Number8();
        text += ' ' + d.Number8();
        text += ' ' + d.Number8();
        return d.Left() == 0 ? std::string() : text + ' ' + Hex(d.Rest());
    }
    case 62: {
        std::string text = d.Number32();
        text += ' ' + d.Number16();
        return text + d.TypeBitmap();
    }
    case 63: {
        std::string text = d.Number32();
        text += ' ' + d.Number8();
        text += ' ' + d.Number8();
        return d.Left() < 12 ? std::string() : text + ' ' + Hex(d.Rest());
    }
    case 64:
    case 65: {
        std::string text = d.Number16();
        text += ' ' + d.Name();
        std::string params;
        return SvcParams(d, params) ? text + params : std::string();
    }
    case 108:
    case 109: {
        const size_t size = type == 108 ? 6 : 8;
        if (d.Left() != size) {
            return {};
        }
        std::string text;
        for (const char c : d.Take(size)) {
            text += (text.empty() ? "" : "-") + Hex(std::string_view(&c, 1));
        }
        return AsciiLower(text);
    }
    case 256: {
        std::string text = d.Number16();
        text += ' ' + d.Number16();
        return text + ' ' + TRdata::Quoted(d.Rest());
    }
    case 257: {
        std::string text = d.Number8();
        const size_t tagLength = d.U8();
        const std::string_view tag = d.Take(tagLength);
        if (tag.empty()) {
            return {};
        }
        for (const char c : tag) {
            const auto u = static_cast<unsigned char>(c);
            if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) {
                return {};
            }
        }
        text += ' ' + std::string(tag);
        return text + ' ' + TRdata::Quoted(d.Rest());
    }
    default:
        return {};
    }
}

} // namespace

const std::vector<TRecordTypeInfo>& RecordTypeTable() {
    return Table;
}

const TRecordTypeInfo* FindRecordType(uint16_t type) {
    const auto it =
        std::lower_bound(Table.begin(), Table.end(), type,
                         [](const TRecordTypeInfo& i, uint16_t t) { return i.Type < t; });
    return it != Table.end() && it->Type == type ? &*it : nullptr;
}

bool RecordTypeFromText(std::string_view text, uint16_t& type) {
    for (const TRecordTypeInfo& info : Table) {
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
        if (ec == std::errc() && end == last && *first != '0' && value >= 1 && value <= 65535) {
            type = static_cast<uint16_t>(value);
            return true;
        }
    }
    return false;
}

std::string RecordTypeName(uint16_t type) {
    const TRecordTypeInfo* info = FindRecordType(type);
    return info != nullptr ? info->Mnemonic : "TYPE" + std::to_string(type);
}

std::string GenericRdata(std::string_view rdata) {
    std::string text = "\\# " + std::to_string(rdata.size());
    if (!rdata.empty()) {
        text += ' ' + Hex(rdata);
    }
    return text;
}

std::string PresentRdata(const TReply& reply, const TRecordView& record) {
    TRdata d(reply, record);
    std::string text = Present(record.Type, d);
    if (text.empty() || !d.Ok() || !d.AtEnd()) {
        return GenericRdata(reply.Rdata(record));
    }
    return text;
}
