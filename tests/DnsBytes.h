#pragma once

// Small builders for DNS messages in tests: hex fixtures, encoded names, records, replies.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TestDns {

// "C0 0C 00 0F" -> bytes; spaces and line breaks are ignored.
std::string FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);

std::string Word(uint16_t value);
std::string Long(uint32_t value);
// Labels with their lengths and a closing zero byte; "" is the root.
std::string Name(std::string_view dotted);
std::string Pointer(uint16_t offset);

// One resource record: owner bytes as they stand in the message (a Name or a Pointer).
std::string Record(const std::string& owner, uint16_t type, const std::string& rdata,
                   uint16_t rdclass = 1, uint32_t ttl = 300);
std::string MxData(uint16_t preference, const std::string& host);

// A reply to query: its identifier and question copied, the given flags word and counts.
std::string Reply(const std::string& query, const std::vector<std::string>& answers,
                  uint16_t flags = 0x8180);
// A reply whose header says ancount but holds the bytes given after the question.
std::string ReplyWithCounts(const std::string& query, uint16_t qdcount, uint16_t ancount,
                            const std::string& body, uint16_t flags = 0x8180);

// The query name of a query message, as dotted text (no compression in queries).
std::string QuestionName(const std::string& query);
uint16_t QuestionType(const std::string& query);

} // namespace TestDns
