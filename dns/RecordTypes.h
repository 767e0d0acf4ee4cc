#pragma once

#include "Reply.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The one table of record types: number, mnemonic, the window's text form and the default
// mode's presentation form.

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

struct TRecordTypeInfo {
    uint16_t Type;
    const char* Mnemonic;
    TWindowForm Window;
    // Offered by the shell completion: in use today, not obsolete or experimental.
    bool Common;
};

const std::vector<TRecordTypeInfo>& RecordTypeTable();
// nullptr for a number the table does not hold.
const TRecordTypeInfo* FindRecordType(uint16_t type);
// A mnemonic without regard to case, or "TYPEnnn" (RFC 3597); false for anything else.
bool RecordTypeFromText(std::string_view text, uint16_t& type);
// The mnemonic, or "TYPEnnn" for a type the table does not hold.
std::string RecordTypeName(uint16_t type);

// A record's RDATA as dig +short shows it, with the unsafe bytes escaped: the RFC presentation
// form of each type this knows, and RFC 3597's "\# LENGTH HEX" for any other type and for
// RDATA that does not parse as its type's.
std::string PresentRdata(const TReply& reply, const TRecordView& record);

// The RFC 3597 generic form of any RDATA.
std::string GenericRdata(std::string_view rdata);
