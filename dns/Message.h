#pragma once

#include "WireReader.h"

#include <cstdint>
#include <string>
#include <string_view>

// Building query messages.

std::string EncodeWord(uint16_t value);
// Only digits and exactly three dots; nothing more is checked.
bool IsDottedQuad(std::string_view text);
std::string ReverseDottedName(std::string_view text);
// The name asked for: the reverse name for a dotted quad, otherwise the name itself.
std::string QueryNameFor(const std::string& name);

// Labels with their length bytes and the closing zero byte; no length is tested, so the server
// refuses what is ill-formed.
std::string EncodeDomainName(std::string_view name);
// Uniform over 0 .. MaxQueryId from the system's cryptographic source.
uint16_t RandomQueryId();

// A query header with the given identifier and flags, one question and arcount additional
// records; a question entry of class IN.
std::string BuildQueryHeader(uint16_t id, uint16_t flags, uint16_t arcount = 0);
std::string BuildQuestionEntry(std::string_view name, uint16_t type);

struct TQueryFlavour {
    bool RecursionDesired = true;
    // 0: no OPT record; otherwise the UDP payload size an EDNS(0) OPT record advertises.
    uint16_t EdnsUdpSize = 0;
    // The name goes out as it stands, a dotted quad too.
    bool NameAsIs = false;
    bool DnssecOk = false;         // the DO bit, with an OPT record
    bool CheckingDisabled = false; // the CD bit
    bool ZeroId = false;           // identifier 0, as DNS over HTTPS asks for caching's sake
};

struct TQueryMessage {
    std::string Bytes;
    uint16_t Id = 0;
    std::string QueryName; // as it stands in the question
    uint16_t Type = 0;
};

// The whole query for name (its reverse name for a dotted quad) and type, with a fresh id.
TQueryMessage BuildQuery(const std::string& name, uint16_t type, const TQueryFlavour& flavour = {});
// The same for a name already in wire form, asked with exactly its label bytes (a name a server
// sent, whose labels may hold "." or "\").
TQueryMessage BuildWireQuery(std::string_view wire, uint16_t type, const TQueryFlavour& flavour);
