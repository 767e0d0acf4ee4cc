#pragma once

#include "RecordTypeTable.h"
#include "Reply.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reading the record-type table: mnemonics, numbers and the default mode's presentation form.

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

// An IPv4 address (4 bytes) as a dotted quad, an IPv6 address (16 bytes) in RFC 5952 form.
std::string AddressText(std::string_view bytes);

// The RFC 3597 generic form of any RDATA.
std::string GenericRdata(std::string_view rdata);
