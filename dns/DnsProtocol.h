#pragma once

#include <cstddef>
#include <cstdint>

#include "RecordTypeTable.h"

// Wire constants of the DNS messages this client writes and reads.
namespace DnsProtocol {

inline constexpr size_t HeaderSize = 12;
inline constexpr size_t OffsetId = 0;
inline constexpr size_t OffsetFlags = 2;
inline constexpr size_t OffsetQdCount = 4;
inline constexpr size_t OffsetAnCount = 6;

// A reply shorter than this is refused before any header field is read.
inline constexpr size_t MinReplySize = 14;

inline constexpr uint16_t FlagsRecursionDesired = 0x0100;
inline constexpr uint16_t RcodeMask = 0x000F;
inline constexpr uint16_t ClassIn = 1;

// The largest identifier drawn; 32767 values in all.
inline constexpr uint16_t MaxQueryId = 32766;

// A label length byte with both high bits set opens a two-byte compression pointer.
inline constexpr unsigned PointerMark = 0xC0;
inline constexpr unsigned PointerOffsetMask = 0x3F;

// Bounds on decoding a name: text longer than a legal name is cut, and no name may follow more
// pointers than a legal name has labels.
inline constexpr size_t MaxNameText = 255;
inline constexpr int MaxPointersPerName = 127;

// Question entry tail: TYPE and CLASS.
inline constexpr size_t QuestionTail = 4;
// Record fields between owner name and RDLENGTH: TYPE, CLASS, TTL.
inline constexpr size_t TypeClassTtl = 8;

// The record types code names, read from the record-type table.
inline constexpr uint16_t TypeA = RecordTypeRows::Number("A");
inline constexpr uint16_t TypeNS = RecordTypeRows::Number("NS");
inline constexpr uint16_t TypeMD = RecordTypeRows::Number("MD");
inline constexpr uint16_t TypeMF = RecordTypeRows::Number("MF");
inline constexpr uint16_t TypeCNAME = RecordTypeRows::Number("CNAME");
inline constexpr uint16_t TypeSOA = RecordTypeRows::Number("SOA");
inline constexpr uint16_t TypeMB = RecordTypeRows::Number("MB");
inline constexpr uint16_t TypeMG = RecordTypeRows::Number("MG");
inline constexpr uint16_t TypeMR = RecordTypeRows::Number("MR");
inline constexpr uint16_t TypeNULL = RecordTypeRows::Number("NULL");
inline constexpr uint16_t TypeWKS = RecordTypeRows::Number("WKS");
inline constexpr uint16_t TypePTR = RecordTypeRows::Number("PTR");
inline constexpr uint16_t TypeHINFO = RecordTypeRows::Number("HINFO");
inline constexpr uint16_t TypeMINFO = RecordTypeRows::Number("MINFO");
inline constexpr uint16_t TypeMX = RecordTypeRows::Number("MX");
inline constexpr uint16_t TypeTXT = RecordTypeRows::Number("TXT");
inline constexpr uint16_t TypeRP = RecordTypeRows::Number("RP");
inline constexpr uint16_t TypeAFSDB = RecordTypeRows::Number("AFSDB");
inline constexpr uint16_t TypeX25 = RecordTypeRows::Number("X25");
inline constexpr uint16_t TypeISDN = RecordTypeRows::Number("ISDN");
inline constexpr uint16_t TypeRT = RecordTypeRows::Number("RT");
inline constexpr uint16_t TypeNSAP = RecordTypeRows::Number("NSAP");
inline constexpr uint16_t TypeNSAPPTR = RecordTypeRows::Number("NSAP-PTR");
inline constexpr uint16_t TypeSIG = RecordTypeRows::Number("SIG");
inline constexpr uint16_t TypeKEY = RecordTypeRows::Number("KEY");
inline constexpr uint16_t TypePX = RecordTypeRows::Number("PX");
inline constexpr uint16_t TypeGPOS = RecordTypeRows::Number("GPOS");
inline constexpr uint16_t TypeAAAA = RecordTypeRows::Number("AAAA");
inline constexpr uint16_t TypeKX = RecordTypeRows::Number("KX");
// A meta type, not in the table: the EDNS(0) pseudo-record (RFC 6891).
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeRRSIG = RecordTypeRows::Number("RRSIG");
inline constexpr uint16_t TypeTLSA = RecordTypeRows::Number("TLSA");
inline constexpr uint16_t TypeDS = RecordTypeRows::Number("DS");
inline constexpr uint16_t TypeNSEC = RecordTypeRows::Number("NSEC");
inline constexpr uint16_t TypeDNSKEY = RecordTypeRows::Number("DNSKEY");
inline constexpr uint16_t TypeNSEC3 = RecordTypeRows::Number("NSEC3");

inline constexpr uint16_t FlagsTruncated = 0x0200;
inline constexpr uint16_t FlagsResponse = 0x8000;
inline constexpr uint16_t FlagsAuthoritative = 0x0400;
// The server offers recursion (RFC 1035 4.1.1).
inline constexpr uint16_t FlagsRecursionAvailable = 0x0080;
// The resolver checked the answer's signatures (RFC 4035 §3.2.3).
inline constexpr uint16_t FlagsAuthenticData = 0x0020;
// The resolver checks no signatures for this query (RFC 4035 §3.2.2).
inline constexpr uint16_t FlagsCheckingDisabled = 0x0010;
// In the OPT record's flags: the sender wants DNSSEC records (RFC 3225).
inline constexpr uint16_t EdnsFlagDnssecOk = 0x8000;
inline constexpr size_t OffsetArCount = 10;
inline constexpr int RcodeFormErr = 1;
inline constexpr int RcodeServFail = 2;
inline constexpr int RcodeNxDomain = 3;
inline constexpr int RcodeRefused = 5;
inline constexpr int RcodeNotAuth = 9;
inline constexpr int RcodeNotImp = 4;
// An extended RCODE: the server does not speak the EDNS version asked (RFC 6891).
inline constexpr int RcodeBadVers = 16;
// What an EDNS(0) OPT record offers: a datagram that crosses common paths unfragmented.
inline constexpr uint16_t EdnsUdpPayload = 1232;
inline constexpr uint16_t DefaultPort = 53;

// Error codes the socket reports, numbered as the original socket library numbered them.
inline constexpr int ErrorTimedOut = 10060;
inline constexpr int ErrorConnReset = 10054;

inline constexpr const char* ServiceName = "domain";
inline constexpr int DefaultTimeoutMs = 5000;

} // namespace DnsProtocol
