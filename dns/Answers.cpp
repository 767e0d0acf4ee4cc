/*
 * Extracts values from a parsed TReply. Most functions start from AnswerRRset, the answer records
 * matching the question's name, class IN and a type, or from AliasedRRset, which first follows
 * CNAMEs inside the answer section; RDATA is read through a TWireReader over reply.Message. Mail
 * hosts, addresses, TXT texts, SOA numbers, TTLs and RRSIG fields are cut from those records, and
 * a record whose RDATA has the wrong size or does not parse is skipped rather than failing the
 * call. Every TTL passes through Cacheable before a minimum is taken.
 */
#include "Answers.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"
#include "RecordTypes.h"

#include <algorithm>

using namespace DnsProtocol;

std::vector<const TRecordView*> AnswerRRset(const TReply& reply, uint16_t type) {
    std::vector<const TRecordView*> out;
    // Without a question there is no name to match, so nothing is returned.
    if (!reply.HasQuestion) {
        return out;
    }
    for (const TRecordView& r : reply.Answer) {
        // Class IN is required: a record of another class with the same name and type is left out.
        if (r.Type == type && r.Class == ClassIn && SameWireName(r.Owner, reply.QuestionName)) {
            out.push_back(&r);
        }
    }
    return out;
}

std::string MailOrderKey(std::string_view line) {
    const size_t comma = line.find(',');
    // Example: "10,mx" has its comma at 2 and becomes "000" + "10,mx" = "00010,mx". No comma, or
    // one at 5 or later, leaves the line unchanged.
    if (comma == std::string_view::npos || comma >= 5) {
        return std::string(line);
    }
    return std::string(5 - comma, '0').append(line);
}

std::vector<TMailHost> MailHostsOf(const TReply& reply) {
    std::vector<TMailHost> hosts;
    const TWireReader reader(reply.Message);
    for (const TRecordView* r : AnswerRRset(reply, TypeMX)) {
        // Fewer than 3 bytes cannot hold the 2-byte preference and even a root name.
        if (r->RdLength < 3) {
            continue;
        }
        TMailHost host;
        host.Preference = reader.Word(r->RdataOffset);
        size_t at = r->RdataOffset + 2;
        // Bytes after the name are not read, as the window does not read them either.
        if (!ReadWireName(reader, at, host.Wire) || at > r->RdataOffset + r->RdLength) {
            continue;
        }
        host.Host = WireNamePresented(host.Wire);
        hosts.push_back(std::move(host));
    }
    // Keys are built once and indexes sorted over them; stable_sort keeps reply order among equal
    // keys.
    std::vector<std::string> keys;
    std::vector<size_t> order;
    for (const TMailHost& host : hosts) {
        order.push_back(keys.size());
        keys.push_back(MailOrderKey(std::to_string(host.Preference) + "," + host.Host));
    }
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
        return AsciiCompareText(keys[a], keys[b]) < 0;
    });
    std::vector<TMailHost> sorted;
    sorted.reserve(hosts.size());
    for (const size_t i : order) {
        sorted.push_back(std::move(hosts[i]));
    }
    return sorted;
}

std::vector<std::string> RecordTextsOf(const TReply& reply, uint16_t type) {
    std::vector<std::string> texts;
    for (const TRecordView* r : AnswerRRset(reply, type)) {
        texts.push_back(PresentRdata(reply, *r));
    }
    return texts;
}

std::vector<std::string> RdatasOf(const TReply& reply, uint16_t type) {
    std::vector<std::string> out;
    for (const TRecordView* r : AnswerRRset(reply, type)) {
        out.emplace_back(reply.Rdata(*r));
    }
    return out;
}

namespace {

std::string JoinedStrings(std::string_view rdata) {
    const TWireReader reader(rdata);
    std::string text;
    // A string whose length runs past the end keeps what is there.
    for (size_t at = 0; at < reader.Size();) {
        const size_t length = reader.Byte(at);
        text += reader.Bytes(at + 1, length);
        at += 1 + length;
    }
    return text;
}

} // namespace

std::vector<std::string> TxtTextsOf(const TReply& reply) {
    std::vector<std::string> out;
    for (const TRecordView* r : AnswerRRset(reply, TypeTXT)) {
        out.push_back(JoinedStrings(reply.Rdata(*r)));
    }
    return out;
}

std::vector<const TRecordView*> AliasedRRset(const TReply& reply, uint16_t type) {
    if (!reply.HasQuestion) {
        return {};
    }
    const TWireReader reader(reply.Message);
    // owner starts at the question name and becomes each CNAME target in turn.
    std::string owner = reply.QuestionName;
    // A resolver hands over the chain with its end; a few links are all a real one has.
    for (int links = 0; links <= 8; ++links) {
        std::vector<const TRecordView*> out;
        const TRecordView* alias = nullptr;
        for (const TRecordView& r : reply.Answer) {
            if (r.Class != ClassIn || !SameWireName(r.Owner, owner)) {
                continue;
            }
            if (r.Type == type) {
                out.push_back(&r);
            } else if (r.Type == TypeCNAME && alias == nullptr) {
                alias = &r;
            }
        }
        size_t at = alias != nullptr ? alias->RdataOffset : 0;
        // Records of the type win over a CNAME at the same owner; a CNAME target that does not
        // parse ends the walk with an empty result.
        if (!out.empty() || alias == nullptr || !ReadWireName(reader, at, owner)) {
            return out;
        }
    }
    return {};
}

std::vector<std::string> AliasedTxtTextsOf(const TReply& reply) {
    std::vector<std::string> out;
    for (const TRecordView* r : AliasedRRset(reply, TypeTXT)) {
        out.push_back(JoinedStrings(reply.Rdata(*r)));
    }
    return out;
}

std::vector<TTxtRecord> TxtRecordsOf(const TReply& reply) {
    std::vector<TTxtRecord> out;
    for (const TRecordView* r : AliasedRRset(reply, TypeTXT)) {
        out.push_back({PresentRdata(reply, *r), JoinedStrings(reply.Rdata(*r))});
    }
    return out;
}

std::vector<std::string> AddressesOf(const TReply& reply, uint16_t type) {
    std::vector<std::string> out;
    // Any type other than TypeA is taken as 16-byte AAAA; records of another length are skipped.
    const size_t size = type == TypeA ? 4 : 16;
    for (const TRecordView* r : AnswerRRset(reply, type)) {
        if (r->RdLength == size) {
            out.push_back(AddressText(reply.Rdata(*r)));
        }
    }
    return out;
}

std::vector<std::string> AliasedAddressesOf(const TReply& reply, uint16_t type) {
    std::vector<std::string> out;
    const size_t size = type == TypeA ? 4 : 16;
    for (const TRecordView* r : AliasedRRset(reply, type)) {
        if (r->RdLength == size) {
            out.push_back(AddressText(reply.Rdata(*r)));
        }
    }
    return out;
}

std::string AliasOf(const TReply& reply) {
    const TWireReader reader(reply.Message);
    for (const TRecordView* r : AnswerRRset(reply, TypeCNAME)) {
        size_t at = r->RdataOffset;
        std::string wire;
        // The target must fill the RDATA exactly; the first CNAME that does is returned.
        if (ReadWireName(reader, at, wire) && at == r->RdataOffset + r->RdLength) {
            return WireNamePresented(wire);
        }
    }
    return {};
}

namespace {

// The five numbers of an SOA record's RDATA, after its two names.
bool SoaNumbers(const TReply& reply, const TRecordView& r, uint32_t numbers[5]) {
    const TWireReader reader(reply.Message);
    size_t at = r.RdataOffset;
    std::string name;
    // MNAME and RNAME are skipped, then exactly 20 bytes must remain: five 32-bit numbers, SERIAL
    // first, MINIMUM last.
    if (!ReadWireName(reader, at, name) || !ReadWireName(reader, at, name) ||
        at + 20 != size_t{r.RdataOffset} + r.RdLength) {
        return false;
    }
    for (int i = 0; i < 5; ++i) {
        numbers[i] = reader.Long(at + 4 * static_cast<size_t>(i));
    }
    return true;
}

} // namespace

namespace {

// RFC 2181 §8: a TTL with the top bit set is read as 0, not as 68 years.
uint32_t Cacheable(uint32_t ttl) {
    return (ttl & 0x80000000u) != 0 ? 0 : ttl;
}

} // namespace

bool CacheTtl(const TReply& reply, uint16_t type, uint32_t& ttl) {
    // The negative TTL is used only when the answer RRset is empty.
    if (!AnswerRRset(reply, type).empty()) {
        ttl = AnswerTtl(reply, type);
        return true;
    }
    return NegativeTtl(reply, ttl);
}

bool NegativeTtl(const TReply& reply, uint32_t& ttl) {
    for (const TRecordView& r : reply.Authority) {
        uint32_t numbers[5];
        if (r.Type == TypeSOA && SoaNumbers(reply, r, numbers)) {
            // Example: SOA TTL 3600 and MINIMUM 300 give 300. Only the first SOA that parses is
            // used.
            ttl = std::min(Cacheable(r.Ttl), Cacheable(numbers[4]));
            return true;
        }
    }
    return false;
}

bool SoaSerial(const TReply& reply, uint32_t& serial) {
    for (const TRecordView* r : AnswerRRset(reply, TypeSOA)) {
        uint32_t numbers[5];
        if (SoaNumbers(reply, *r, numbers)) {
            serial = numbers[0];
            return true;
        }
    }
    return false;
}

uint32_t AnswerTtl(const TReply& reply, uint16_t type) {
    const auto rrset = AnswerRRset(reply, type);
    uint32_t ttl = 0;
    for (size_t i = 0; i < rrset.size(); ++i) {
        // Example: TTLs 300, 60 and one with the top bit set give 300, then 60, then min(60, 0) =
        // 0.
        ttl = i == 0 ? Cacheable(rrset[i]->Ttl) : std::min(ttl, Cacheable(rrset[i]->Ttl));
    }
    return ttl;
}

std::vector<TSignature> SignaturesOf(const TReply& reply, uint16_t type) {
    std::vector<TSignature> out;
    const TWireReader reader(reply.Message);
    for (const TRecordView* r : AnswerRRset(reply, TypeRRSIG)) {
        // Type covered, algorithm, labels, original TTL, expiration, inception, key tag: 18
        // bytes before the signer's name.
        if (r->RdLength < 18 || reader.Word(r->RdataOffset) != type) {
            continue;
        }
        TSignature s;
        s.Covered = type;
        // Offsets within RDATA: algorithm at 2, expiration at 8, inception at 12, key tag at 16;
        // labels at 3 and original TTL at 4 are not kept.
        s.Algorithm = static_cast<uint8_t>(reader.Byte(r->RdataOffset + 2));
        s.Expiration = reader.Long(r->RdataOffset + 8);
        s.Inception = reader.Long(r->RdataOffset + 12);
        s.KeyTag = reader.Word(r->RdataOffset + 16);
        out.push_back(s);
    }
    return out;
}

namespace {

// Whether wire name name lies at or below wire name zone.
bool AtOrBelow(std::string_view name, std::string_view zone) {
    // Each step skips a length byte and its label, so "a.example" is tried whole, then from
    // "example", then at the root byte.
    for (size_t at = 0; at < name.size(); at += 1 + static_cast<unsigned char>(name[at])) {
        if (SameWireName(name.substr(at), zone)) {
            return true;
        }
    }
    return false;
}

// A signature over a DNAME above the name asked: the CNAME made from it is never signed itself
// (RFC 6672 5.3.1).
bool SignedDname(const TReply& reply) {
    constexpr uint16_t typeDname = RecordTypeRows::Number("DNAME");
    const TWireReader reader(reply.Message);
    // An RRSIG covering DNAME counts when its owner is the question name or one of its ancestors.
    return std::any_of(reply.Answer.begin(), reply.Answer.end(), [&](const TRecordView& r) {
        return r.Type == TypeRRSIG && r.Class == ClassIn && r.RdLength >= 18 &&
               reader.Word(r.RdataOffset) == typeDname && AtOrBelow(reply.QuestionName, r.Owner);
    });
}

} // namespace

bool AnswerSigned(const TReply& reply, uint16_t type) {
    if (!AnswerRRset(reply, type).empty()) {
        return !SignaturesOf(reply, type).empty();
    }
    // The name is an alias: the answer is its CNAME, signed in its own right or through the
    // DNAME it was made from.
    if (!AnswerRRset(reply, TypeCNAME).empty()) {
        return !SignaturesOf(reply, TypeCNAME).empty() || SignedDname(reply);
    }
    // A denial rests on the SOA and the NSEC or NSEC3 records beside it; a signature over
    // anything else in the section vouches for none of them.
    constexpr uint16_t typeNsec = RecordTypeRows::Number("NSEC");
    constexpr uint16_t typeNsec3 = RecordTypeRows::Number("NSEC3");
    const TWireReader reader(reply.Message);
    return std::any_of(reply.Authority.begin(), reply.Authority.end(), [&](const TRecordView& r) {
        if (r.Type != TypeRRSIG || r.Class != ClassIn || r.RdLength < 18) {
            return false;
        }
        const uint16_t covered = reader.Word(r.RdataOffset);
        return covered == TypeSOA || covered == typeNsec || covered == typeNsec3;
    });
}
