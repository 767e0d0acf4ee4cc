#pragma once

#include "DnsProtocol.h"
#include "DnssecChain.h"
#include "Reply.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

// What the chain walk reads of a reply by itself: who signed what, which RRset is the answer,
// and the DS and DNSKEY records with their tags and TTLs. No cryptography here.
namespace ChainRecords {

inline constexpr uint16_t TypeDs = DnsProtocol::TypeDS;
inline constexpr uint16_t TypeNsec = DnsProtocol::TypeNSEC;
inline constexpr uint16_t TypeDnskey = DnsProtocol::TypeDNSKEY;
inline constexpr uint16_t TypeNsec3 = DnsProtocol::TypeNSEC3;

// The signer of the first RRSIG of section over one of covered, owned by owner when given.
std::optional<std::string> SignerOf(const TReply& reply, const std::vector<TRecordView>& section,
                                    const std::string* owner,
                                    std::initializer_list<uint16_t> covered);

// The type of the RRset that answers question / type: type itself, CNAME for an alias, or 0
// when the answer section holds neither (NXDOMAIN, NODATA).
uint16_t AnswerTypeOf(const TReply& reply, const std::string& questionWire, uint16_t type);

// The answer section's records of type owned by owner, each as a record list of one; keys,
// when given, gets each as the chain lists it and ttl the smallest TTL.
std::vector<std::string> RecordsOf(const TReply& reply, const std::string& owner, uint16_t type,
                                   std::vector<TChainKey>* keys, uint32_t* ttl);

// The key tags of section's RRSIGs owned by owner over type.
std::vector<uint16_t> SignatureTags(const TReply& reply, const std::vector<TRecordView>& section,
                                    const std::string& owner, uint16_t type);

// RFC 4034 appendix B's key tag of a DNSKEY's RDATA.
uint16_t KeyTagOf(std::string_view rdata);

} // namespace ChainRecords
