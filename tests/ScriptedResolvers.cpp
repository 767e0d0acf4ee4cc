/*
 * Builds the replies that the scripted --dnssec resolvers relay or serve. One part holds helpers
 * that strip or corrupt signatures in a relayed reply. The other is a KeyTrap zone whose keys all
 * share TrapTag: TrapKey makes the keys once, TrapDs hashes the first one into the DS that anchors
 * the zone, and Flooded answers DNSKEY and MX queries with those keys and junk signatures. The
 * rewriting helpers locate records through ParseReply's offsets and patch the header counts in
 * place.
 */
#include "ScriptedResolvers.h"

#include "DnsBytes.h"
#include "Reply.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <vector>

using namespace TestDns;

namespace ScriptedResolvers {

namespace {

// RFC 4034 appendix B's sum of an RDATA's words, before it is folded into a key tag.
uint32_t TagSum(const std::string& rdata) {
    // Bytes at even offsets count as a word's high byte and odd ones as its low byte. For bytes 01
    // 02 03 the sum is 0x0100 + 0x02 + 0x0300 = 0x0402.
    uint32_t sum = 0;
    for (size_t i = 0; i < rdata.size(); ++i) {
        const auto b = static_cast<uint8_t>(rdata[i]);
        sum += (i & 1) != 0 ? b : static_cast<uint32_t>(b) << 8;
    }
    return sum;
}

std::string Unspaced(std::string hex) {
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

} // namespace

const std::string& TrapKey(int n) {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> all;
        for (int k = 0; k < TrapKeys; ++k) {
            // The body before the last word is 2 + 2 + 62 = 66 bytes, an even count. So the
            // appended word's first byte weighs 256 and its second weighs 1, and sum + last equals
            // the tag sum of the whole key.
            std::string rdata = Word(257) + FromHex("03 0D");
            for (int i = 0; i < 62; ++i) {
                // The filler depends on k, so the keys differ from one another while sharing one
                // tag.
                rdata += static_cast<char>((k * 31 + i * 7) & 0xFF);
            }
            const uint32_t sum = TagSum(rdata);
            for (uint32_t last = 0; last < 65536; ++last) {
                const uint32_t total = sum + last;
                // Folds the sum by adding its high 16 bits to its low 16 bits and keeping the low
                // 16; the first value of last that lands on TrapTag is used.
                if (((total + ((total >> 16) & 0xFFFF)) & 0xFFFF) == TrapTag) {
                    all.push_back(rdata + Word(static_cast<uint16_t>(last)));
                    break;
                }
            }
        }
        return all;
    }();
    // The keys are built once, on the first call; at throws std::out_of_range for an n outside the
    // keys made.
    return keys.at(static_cast<size_t>(n));
}

std::string TrapDs() {
    // The digest covers the owner name in wire form followed by the key's RDATA. The record's
    // owner, trap, is relative to the zone file it is written into.
    const std::string data = Name("trap.test") + TrapKey(0);
    unsigned char digest[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
    return "trap DS " + std::to_string(TrapTag) + " 13 2 " +
           Unspaced(ToHex(std::string(reinterpret_cast<char*>(digest), 32))) + "\n";
}

// The reply with the records from the first RRSIG of its answer on dropped; for a denial, all
// but its SOA and the SOA's signature (its NSEC and NSEC3 records go).
std::string WithoutSignatures(const std::string& message) {
    const TReply reply = ParseReply(message);
    if (reply.Answer.empty()) {
        // A denial's first authority record is taken as its SOA. Cutting just after its RDATA
        // keeps the header, the question and the SOA, along with any name pointers into them.
        const TRecordView& soa = reply.Authority.front();
        std::string cut = message.substr(0, soa.RdataOffset + soa.RdLength);
        uint16_t kept = 1;
        for (const TRecordView& r : reply.Authority) {
            // Only RRSIGs whose type-covered field is 6, the SOA's type, are rebuilt and appended.
            if (r.Type == 46 && reply.Rdata(r).substr(0, 2) == Word(6)) {
                cut += Record(r.Owner, 46, std::string(reply.Rdata(r)), 1, r.Ttl);
                ++kept;
            }
        }
        // Header bytes 6 to 11 hold the answer, authority and additional counts. For example, SOA,
        // its RRSIG, an NSEC and that NSEC's RRSIG end up with counts 0, 2, 0.
        return cut.replace(6, 6, Word(0) + Word(kept) + Word(0));
    }
    size_t end = 0;
    uint16_t kept = 0;
    // Keeps answer records up to the first RRSIG: with A, A, RRSIG, A the reply ends after the
    // second A and its counts become 2, 0, 0.
    for (const TRecordView& r : reply.Answer) {
        if (r.Type == 46) {
            break;
        }
        end = r.RdataOffset + r.RdLength;
        ++kept;
    }
    std::string cut = message.substr(0, end);
    return cut.replace(6, 6, Word(kept) + Word(0) + Word(0));
}

std::string Forged(std::string message) {
    const TReply reply = ParseReply(message);
    for (const TRecordView& r : reply.Answer) {
        if (r.Type == 46) {
            // Flips the low bit of the RRSIG's last RDATA byte, inside the signature, so the
            // record still parses but no longer verifies. A reply with no answer RRSIG only gets
            // AD set.
            message[r.RdataOffset + r.RdLength - 1] ^= 0x01;
            break;
        }
    }
    message[3] = static_cast<char>(message[3] | 0x20); // AD
    return message;
}

// trap.test's answers: 40 keys of one tag, each with an RRSIG over the set, and an MX.
std::string Flooded(const std::string& q) {
    const uint16_t type = QuestionType(q);
    // Holds the RRSIG fields between type covered and key tag: algorithm and labels, original TTL
    // 300, expiration, then inception.
    const std::string rrsigHead = FromHex("0D 02") + Long(300) + Long(0x7FFFFFFF) + Long(0);
    std::vector<std::string> records;
    if (type == 48) {
        for (int i = 0; i < TrapKeys; ++i) {
            records.push_back(Record(Pointer(12), 48, TrapKey(i)));
        }
        for (int i = 0; i < TrapKeys; ++i) {
            // Every RRSIG names TrapTag but carries 64 different junk bytes. A validator that
            // tries each key against each signature therefore faces 40 × 40 = 1600 checks.
            records.push_back(Record(Pointer(12), 46,
                                     Word(48) + rrsigHead + Word(TrapTag) + Name("trap.test") +
                                         std::string(64, static_cast<char>(i))));
        }
    } else if (type == 15) {
        records.push_back(Record(Pointer(12), 15, MxData(10, "mx1.trap.test")));
        records.push_back(Record(Pointer(12), 46,
                                 Word(15) + rrsigHead + Word(TrapTag) + Name("trap.test") +
                                     std::string(64, 'x')));
    }
    // Any other query type gets a reply with no records.
    return Reply(q, records, 0x8580);
}

} // namespace ScriptedResolvers
