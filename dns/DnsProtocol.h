#pragma once

#include <cstddef>
#include <cstdint>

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

enum RecordType : uint16_t {
    TypeA = 1,
    TypeNS = 2,
    TypeMD = 3,
    TypeMF = 4,
    TypeCNAME = 5,
    TypeSOA = 6,
    TypeMB = 7,
    TypeMG = 8,
    TypeMR = 9,
    TypeNULL = 10,
    TypeWKS = 11,
    TypePTR = 12,
    TypeHINFO = 13,
    TypeMINFO = 14,
    TypeMX = 15,
    TypeTXT = 16,
    TypeRP = 17,
    TypeAFSDB = 18,
    TypeX25 = 19,
    TypeISDN = 20,
    TypeRT = 21,
    TypeNSAP = 22,
    TypeNSAPPTR = 23,
    TypeSIG = 24,
    TypeKEY = 25,
    TypePX = 26,
    TypeGPOS = 27,
    TypeAAAA = 28,
    TypeKX = 36,
    TypeOPT = 41,
    TypeRRSIG = 46,
    TypeTLSA = 52,
};

inline constexpr uint16_t FlagsTruncated = 0x0200;
inline constexpr uint16_t FlagsResponse = 0x8000;
inline constexpr uint16_t FlagsAuthoritative = 0x0400;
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
