#pragma once

#include <array>
#include <cstdint>

// The one table of record types: number, mnemonic, the window's text form and the fields of
// the RFC presentation form, in number order.

// The window's text forms: fields joined by "," (A by "."); None gives the empty text.
enum class TWindowForm {
    None,
    Address4,  // four bytes
    Name,      // one name
    Soa,       // two names, five 32-bit numbers
    TwoNames,  // MINFO, RP
    PrefName,  // a 16-bit number and a name
    PrefNames, // PX: a number and two names
    Strings,   // TXT: every character-string run together
    OneString, // X25
    Hex,       // NSAP: "0x" and hex digits
    TwoStrings,
    ThreeStrings,
};

// The fields of a presentation form, each shown after a space but the first. A type without
// fields is shown in RFC 3597's generic form; so is RDATA that a field cannot read or that
// holds bytes after the last field.
enum class TRdataField : uint8_t {
    End,        // no further fields
    Name,       // an absolute name with its final dot
    U8,         // an 8-bit number in decimal
    U16,        // a 16-bit number in decimal
    U32,        // a 32-bit number in decimal
    Ipv4,       // four bytes as a dotted quad
    Ipv6,       // sixteen bytes in RFC 5952 form
    String,     // a character-string in quotes
    Strings,    // one or more character-strings to the end, each in quotes
    Quoted,     // the rest as one quoted string, empty or not
    Covered,    // a 16-bit type number as its mnemonic
    Time,       // 32-bit seconds as YYYYMMDDHHMMSS
    Hex,        // the rest in hex, at least one byte
    Digest,     // the rest in hex, at least 12 bytes (ZONEMD)
    Base64,     // the rest in base64, at least one byte
    Salt,       // a length-prefixed salt in hex, "-" when empty
    Hash,       // a length-prefixed hash, not empty, in base32hex
    Eui48,      // six bytes as hex pairs joined by "-"
    Eui64,      // eight bytes the same way
    CaaTag,     // a length-prefixed tag, not empty, letters and digits only
    TypeBitmap, // the rest as windows of type bits: " MNEMONIC" for each, no space before
    SvcParams,  // the rest as SvcParams in key order: " key=value" for each, no space before
    Loc,        // the whole RDATA as LOC (RFC 1876)
};

struct TRecordTypeInfo {
    uint16_t Type;
    const char* Mnemonic;
    TWindowForm Window;
    // Offered by the shell completion: in use today, not obsolete or experimental.
    bool Common;
    std::array<TRdataField, 9> Fields;
};

namespace RecordTypeRows {

using W = TWindowForm;
using F = TRdataField;

// Types without a presentation form in an RFC, and meta types, are left out: -t takes them as
// numbers.
inline constexpr TRecordTypeInfo Rows[] = {
    {1, "A", W::Address4, true, {F::Ipv4}},
    {2, "NS", W::Name, true, {F::Name}},
    {3, "MD", W::Name, false, {F::Name}},
    {4, "MF", W::Name, false, {F::Name}},
    {5, "CNAME", W::Name, true, {F::Name}},
    {6, "SOA", W::Soa, true, {F::Name, F::Name, F::U32, F::U32, F::U32, F::U32, F::U32}},
    {7, "MB", W::Name, false, {F::Name}},
    {8, "MG", W::Name, false, {F::Name}},
    {9, "MR", W::Name, false, {F::Name}},
    {10, "NULL", W::None, false, {}},
    {11, "WKS", W::None, false, {}},
    {12, "PTR", W::Name, true, {F::Name}},
    {13, "HINFO", W::TwoStrings, true, {F::String, F::String}},
    {14, "MINFO", W::TwoNames, false, {F::Name, F::Name}},
    {15, "MX", W::PrefName, true, {F::U16, F::Name}},
    {16, "TXT", W::Strings, true, {F::Strings}},
    {17, "RP", W::TwoNames, false, {F::Name, F::Name}},
    {18, "AFSDB", W::PrefName, false, {F::U16, F::Name}},
    {19, "X25", W::OneString, false, {}},
    {20, "ISDN", W::TwoStrings, false, {}},
    {21, "RT", W::PrefName, false, {F::U16, F::Name}},
    {22, "NSAP", W::Hex, false, {}},
    {23, "NSAP-PTR", W::Name, false, {F::Name}},
    {24, "SIG", W::None, false, {}},
    {25, "KEY", W::None, false, {}},
    {26, "PX", W::PrefNames, false, {}},
    {27, "GPOS", W::ThreeStrings, false, {}},
    {28, "AAAA", W::None, true, {F::Ipv6}},
    {29, "LOC", W::None, true, {F::Loc}},
    {30, "NXT", W::None, false, {}},
    {33, "SRV", W::None, true, {F::U16, F::U16, F::U16, F::Name}},
    {35, "NAPTR", W::None, true, {F::U16, F::U16, F::String, F::String, F::String, F::Name}},
    {36, "KX", W::PrefName, false, {F::U16, F::Name}},
    {37, "CERT", W::None, true, {}},
    {38, "A6", W::None, false, {}},
    {39, "DNAME", W::None, true, {F::Name}},
    {42, "APL", W::None, false, {}},
    {43, "DS", W::None, true, {F::U16, F::U8, F::U8, F::Hex}},
    {44, "SSHFP", W::None, true, {F::U8, F::U8, F::Hex}},
    {45, "IPSECKEY", W::None, true, {}},
    {46,
     "RRSIG",
     W::None,
     true,
     {F::Covered, F::U8, F::U8, F::U32, F::Time, F::Time, F::U16, F::Name, F::Base64}},
    {47, "NSEC", W::None, true, {F::Name, F::TypeBitmap}},
    {48, "DNSKEY", W::None, true, {F::U16, F::U8, F::U8, F::Base64}},
    {49, "DHCID", W::None, true, {F::Base64}},
    {50, "NSEC3", W::None, true, {F::U8, F::U8, F::U16, F::Salt, F::Hash, F::TypeBitmap}},
    {51, "NSEC3PARAM", W::None, true, {F::U8, F::U8, F::U16, F::Salt}},
    {52, "TLSA", W::None, true, {F::U8, F::U8, F::U8, F::Hex}},
    {53, "SMIMEA", W::None, true, {F::U8, F::U8, F::U8, F::Hex}},
    {55, "HIP", W::None, true, {}},
    {59, "CDS", W::None, true, {F::U16, F::U8, F::U8, F::Hex}},
    {60, "CDNSKEY", W::None, true, {F::U16, F::U8, F::U8, F::Base64}},
    {61, "OPENPGPKEY", W::None, true, {F::Base64}},
    {62, "CSYNC", W::None, true, {F::U32, F::U16, F::TypeBitmap}},
    {63, "ZONEMD", W::None, true, {F::U32, F::U8, F::U8, F::Digest}},
    {64, "SVCB", W::None, true, {F::U16, F::Name, F::SvcParams}},
    {65, "HTTPS", W::None, true, {F::U16, F::Name, F::SvcParams}},
    {99, "SPF", W::None, true, {F::Strings}},
    {104, "NID", W::None, false, {}},
    {105, "L32", W::None, false, {}},
    {106, "L64", W::None, false, {}},
    {107, "LP", W::None, false, {}},
    {108, "EUI48", W::None, true, {F::Eui48}},
    {109, "EUI64", W::None, true, {F::Eui64}},
    {256, "URI", W::None, true, {F::U16, F::U16, F::Quoted}},
    {257, "CAA", W::None, true, {F::U8, F::CaaTag, F::Quoted}},
    {259, "DOA", W::None, false, {}},
    {260, "AMTRELAY", W::None, false, {}},
    {32769, "DLV", W::None, false, {F::U16, F::U8, F::U8, F::Hex}},
};

// The number of a mnemonic the table holds; a mnemonic it does not hold fails to compile.
consteval uint16_t Number(const char* mnemonic) {
    for (const TRecordTypeInfo& row : Rows) {
        const char* a = row.Mnemonic;
        const char* b = mnemonic;
        while (*a != '\0' && *a == *b) {
            ++a, ++b;
        }
        if (*a == *b) {
            return row.Type;
        }
    }
    throw "a record type the table does not hold";
}

} // namespace RecordTypeRows
