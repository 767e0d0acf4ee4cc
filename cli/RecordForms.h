#pragma once

#include <string>

// Other forms of a record's presentation text, for reading rather than for reparsing.

// A record over 80 characters as a text line holds it: its first 40 characters, "…", its last
// 12 and its length ("(143 characters)"); a shorter one as it stands. Escapes (\DDD, \X) are
// never cut. Code page text in, code page text out.
std::string ShortRecord(const std::string& shown);

// A TXT-like record's character-strings joined, without their quotes: "v=spf1 " "-all" reads
// v=spf1 -all. Escapes other than a quote's stay as they are, so the text stays safe to show.
std::string UnquotedText(const std::string& shown);
