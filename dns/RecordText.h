#pragma once

#include "Reply.h"
#include "StringLists.h"

#include <cstdint>
#include <string>
#include <string_view>

// The window's reading of a reply: ParseReply under the window's rules, then each answer record
// in the window's text form.

// True when a record's owner is the query name: ASCII letters without regard to case, and one
// final "." of the query name disregarded ("example.org." asks for example.org).
bool OwnerMatches(std::string_view owner, std::string_view queryName) noexcept;

// The window's text of a record of reader's message read under the window's rules: empty when it
// does not match the query name and type or has no text form.
std::string WindowRecordText(const TWireReader& reader, const TRecordView& record,
                             std::string_view queryName, uint16_t queryType);

enum class TReplyCheck { Ok, TooShort, ErrorRcode };

// The checks and decoding that follow an accepted reply: its length, its RCODE (stored in rcode
// when it is read), then the text of every answer record owned by queryName with the asked
// type, appended to list (cleared first) in reply order.
TReplyCheck DecodeReply(std::string_view reply, std::string_view queryName, uint16_t type,
                        TStrings& list, int& rcode);
