/*
 * Reads DNSSEC fields straight from the RDATA of records in a parsed reply: the signer and key
 * tags of RRSIGs, the tag, algorithm and digest type of DS and DNSKEY records, and which type
 * answers a question. Records are found by owner and type in a section's views. Names are read
 * from the whole message, so compressed names resolve.
 */
#include "ChainRecords.h"

#include "DnsProtocol.h"
#include "DnssecChecks.h"
#include "WireReader.h"

#include <algorithm>

using namespace DnsProtocol;

namespace ChainRecords {

namespace {

// An RRSIG's RDATA: type covered, algorithm, labels, original TTL, expiration, inception and
// key tag before the signer's name.
constexpr size_t RrsigSignerAt = 18;

// Big-endian 16-bit read; the bytes at positions at and at+1 must exist.
uint16_t WordAt(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                                 static_cast<uint8_t>(bytes[at + 1]));
}

} // namespace

std::optional<std::string> SignerOf(const TReply& reply, const std::vector<TRecordView>& section,
                                    const std::string* owner,
                                    std::initializer_list<uint16_t> covered) {
    const TWireReader reader(reply.Message);
    for (const TRecordView& r : section) {
        // Only an RRSIG longer than 18 bytes has a signer name to read. A null owner matches any
        // owner.
        if (r.Type != TypeRRSIG || r.RdLength <= RrsigSignerAt ||
            (owner != nullptr && !SameWireName(r.Owner, *owner))) {
            continue;
        }
        const uint16_t type = WordAt(reply.Rdata(r), 0);
        if (std::find(covered.begin(), covered.end(), type) == covered.end()) {
            continue;
        }
        size_t position = r.RdataOffset + RrsigSignerAt;
        std::string signer;
        // The first readable signer wins; an RRSIG whose name fails to read is passed over for the
        // next one.
        if (ReadWireName(reader, position, signer)) {
            return signer;
        }
    }
    return std::nullopt;
}

uint16_t AnswerTypeOf(const TReply& reply, const std::string& questionWire, uint16_t type) {
    bool alias = false;
    // A record of the asked type wins even if a CNAME for the name comes first. A CNAME alone
    // gives TypeCNAME, and neither gives 0.
    for (const TRecordView& r : reply.Answer) {
        if (SameWireName(r.Owner, questionWire)) {
            if (r.Type == type) {
                return type;
            }
            alias = alias || r.Type == TypeCNAME;
        }
    }
    return alias ? TypeCNAME : 0;
}

std::vector<std::string> RecordsOf(const TReply& reply, const std::string& owner, uint16_t type,
                                   std::vector<TChainKey>* keys, uint32_t* ttl) {
    std::vector<std::string> out;
    for (const TRecordView& r : reply.Answer) {
        // Four RDATA bytes cover the DS tag, algorithm and digest type at bytes 0 to 3, and the
        // DNSKEY algorithm at byte 3.
        if (r.Type != type || !SameWireName(r.Owner, owner) || r.RdLength < 4) {
            continue;
        }
        const std::string_view rdata = reply.Rdata(r);
        out.push_back(RecordWire(owner, type, r.Ttl, rdata));
        if (keys != nullptr) {
            TChainKey k;
            k.Ttl = r.Ttl;
            if (type == TypeDs) {
                k.KeyTag = WordAt(rdata, 0);
                k.Algorithm = static_cast<uint8_t>(rdata[2]);
                k.DigestType = static_cast<uint8_t>(rdata[3]);
            } else {
                k.KeyTag = KeyTagOf(rdata);
                k.Algorithm = static_cast<uint8_t>(rdata[3]);
            }
            keys->push_back(k);
        }
        // The first match sets *ttl and later ones can only lower it, so TTLs of 300 and 60 give
        // 60. With no match, *ttl is left as it was.
        if (ttl != nullptr) {
            *ttl = out.size() == 1 ? r.Ttl : std::min(*ttl, r.Ttl);
        }
    }
    return out;
}

std::vector<uint16_t> SignatureTags(const TReply& reply, const std::vector<TRecordView>& section,
                                    const std::string& owner, uint16_t type) {
    // The key tag follows type covered, algorithm, labels, original TTL, expiration, inception.
    constexpr size_t KeyTagAt = 16;
    std::vector<uint16_t> tags;
    for (const TRecordView& r : section) {
        // At least 18 bytes are needed to hold the key tag at bytes 16 and 17.
        if (r.Type == TypeRRSIG && r.RdLength >= RrsigSignerAt && SameWireName(r.Owner, owner) &&
            WordAt(reply.Rdata(r), 0) == type) {
            tags.push_back(WordAt(reply.Rdata(r), KeyTagAt));
        }
    }
    return tags;
}

uint16_t KeyTagOf(std::string_view rdata) {
    // Bytes at even places add as high bytes and bytes at odd places as low bytes, then the carry
    // folds in: 01 02 FF FF sums to 0x10101, folds to 0x10102, and keeps 0x0102.
    uint32_t sum = 0;
    for (size_t i = 0; i < rdata.size(); ++i) {
        const auto byte = static_cast<uint8_t>(rdata[i]);
        sum += (i & 1) != 0 ? byte : static_cast<uint32_t>(byte) << 8;
    }
    sum += (sum >> 16) & 0xFFFF;
    return static_cast<uint16_t>(sum & 0xFFFF);
}

} // namespace ChainRecords
