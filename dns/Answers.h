#pragma once

#include "Reply.h"

#include <cstdint>
#include <string>
#include <vector>

// What the default mode takes out of a parsed reply: the records of the answer RRset for the
// name and type asked, as values.

// A mail host: its preference and its name in presentation form (no final dot; "." for the
// root), from the parse to the output.
struct TMailHost {
    uint16_t Preference = 0;
    std::string Host;
    std::string Wire; // the name's labels as the server sent them, to ask for its addresses
};

// The answer records owned by the question's name with the question's type, in reply order.
std::vector<const TRecordView*> AnswerRRset(const TReply& reply, uint16_t type);

// The MX order in one key: a "preference,host" line with the text before its first comma padded
// with zeros to five bytes, as many digits as a preference has. Keys compared by
// AsciiCompareText come in preference order, then host order without regard to ASCII case.
std::string MailOrderKey(std::string_view line);

// The MX records of the answer RRset in that order, then host order (ASCII letters
// without regard to case); records whose RDATA does not parse are left out.
std::vector<TMailHost> MailHostsOf(const TReply& reply);

// The presentation form of every record of the answer RRset, in reply order.
std::vector<std::string> RecordTextsOf(const TReply& reply, uint16_t type);

// The RDATA of every record of the answer RRset, bytes as they stand, in reply order.
std::vector<std::string> RdatasOf(const TReply& reply, uint16_t type);

// Each TXT record of the answer RRset as one text: its character-strings joined without a
// separator (RFC 7208 3.3), bytes as they stand, in reply order.
std::vector<std::string> TxtTextsOf(const TReply& reply);

// The records of type of the name asked or, when it is an alias, of the name at the end of the
// CNAME chain the answer section holds (at most 8 links), as a resolver hands them over: what a
// receiver reads for a name; and the same as TxtTextsOf and AddressesOf have them.
std::vector<const TRecordView*> AliasedRRset(const TReply& reply, uint16_t type);
std::vector<std::string> AliasedTxtTextsOf(const TReply& reply);
std::vector<std::string> AliasedAddressesOf(const TReply& reply, uint16_t type);

// A TXT record of the name asked, or of the end of its alias as AliasedRRset has them, both
// ways: as shown (its presentation form) and its character-strings joined as TxtTextsOf has them.
struct TTxtRecord {
    std::string Shown;
    std::string Joined;
};
std::vector<TTxtRecord> TxtRecordsOf(const TReply& reply);

// The addresses (A or AAAA) of the answer RRset, as text, in reply order.
std::vector<std::string> AddressesOf(const TReply& reply, uint16_t type);

// The target of a CNAME owned by the question's name, in presentation form; empty when none.
std::string AliasOf(const TReply& reply);

// The smallest TTL of the answer RRset; 0 when it is empty.
uint32_t AnswerTtl(const TReply& reply, uint16_t type);

// How long a cache may keep a NODATA or NXDOMAIN answer (RFC 2308 5): the smaller of the SOA
// record's own TTL and its MINIMUM field, from the authority section. False without an SOA.
bool NegativeTtl(const TReply& reply, uint32_t& ttl);

// How long a cache may keep the answer for type: the smallest TTL of the answer RRset, else
// (NODATA, NXDOMAIN) the negative TTL. False when neither is known.
bool CacheTtl(const TReply& reply, uint16_t type, uint32_t& ttl);

// The SERIAL of the SOA record of the answer RRset. False when there is none.
bool SoaSerial(const TReply& reply, uint32_t& serial);

// An RRSIG record over the answer RRset (RFC 4034 3.1): who signed it and for how long.
struct TSignature {
    uint16_t Covered = 0;
    uint8_t Algorithm = 0;
    uint16_t KeyTag = 0;
    uint32_t Inception = 0; // seconds since 1970, modulo 2^32 (RFC 4034 3.1.5)
    uint32_t Expiration = 0;
};

// The RRSIG records owned by the question's name that cover type, in reply order.
std::vector<TSignature> SignaturesOf(const TReply& reply, uint16_t type);

// Whether the answer comes with signatures over what it says: RRSIGs over the answer RRset of
// type; for an alias, over its CNAME or the DNAME it was made from; for an answer without either
// (NODATA, NXDOMAIN), RRSIGs in the authority section over the records that deny it (SOA, NSEC,
// NSEC3). An AD bit means nothing on an answer without them.
bool AnswerSigned(const TReply& reply, uint16_t type);
