#pragma once

#include "WireReader.h"

#include <cstdint>
#include <string>
#include <string_view>

// True when a record's owner is the query name: ASCII letters without regard to case, and one
// final "." of the query name disregarded ("example.org." asks for example.org).
bool OwnerMatches(std::string_view owner, std::string_view queryName) noexcept;

// Decodes the record at position into text (empty when it does not match or has no text form),
// reusing owner as scratch, and moves position to the next record.
void DecodeRecordInto(const TWireReader& reader, size_t& position, std::string_view queryName,
                      uint16_t queryType, std::string& owner, std::string& text);
