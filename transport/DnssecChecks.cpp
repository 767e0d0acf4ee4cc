/*
 * Thin wrappers that hand DNSSEC work to the loaded secure module's C interface. Each turns
 * std::string buffers into byte pointers and lengths, passes flags as ints, and returns the
 * module's answer. Results of verification and denial proofs come back in zero-initialised
 * structs, so any field the module leaves unset reads as zero. RecordWire builds the record lists
 * that VerifyRrset and ProveDenial take as keys.
 */
#include "DnssecChecks.h"

#include "Message.h"

namespace {

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

// Lays out one uncompressed record: owner, type, class 1 (IN), the TTL as its high word then its
// low word, the rdata length, then the rdata. A TTL of 0x00010002 gives the words 1 and 2.
std::string RecordWire(const std::string& ownerWire, uint16_t type, uint32_t ttl,
                       std::string_view rdata) {
    std::string r = ownerWire;
    r += EncodeWord(type);
    r += EncodeWord(1);
    r += EncodeWord(static_cast<uint16_t>(ttl >> 16));
    r += EncodeWord(static_cast<uint16_t>(ttl & 0xFFFF));
    r += EncodeWord(static_cast<uint16_t>(rdata.size()));
    r += rdata;
    return r;
}

TarneloDnssecCheck VerifyRrset(const TarneloSecureApi& api, const std::string& reply, int section,
                               const std::string& ownerWire, uint16_t type, const std::string& keys,
                               long long now) {
    TarneloDnssecCheck check{};
    // The call's return value is not used; the outcome is read only from check.
    api.DnssecVerify(Bytes(reply), reply.size(), section, Bytes(ownerWire), ownerWire.size(), type,
                     Bytes(keys), keys.size(), now, &check);
    return check;
}

int DsMatches(const TarneloSecureApi& api, const std::string& ds, const std::string& key) {
    return api.DnssecDsMatches(Bytes(ds), ds.size(), Bytes(key), key.size());
}

TarneloDnssecDenial ProveDenial(const TarneloSecureApi& api, const std::string& reply,
                                const std::string& nameWire, uint16_t type, bool nxdomain,
                                const std::string& keys, long long now) {
    TarneloDnssecDenial denial{};
    api.DnssecDenial(Bytes(reply), reply.size(), Bytes(nameWire), nameWire.size(), type,
                     nxdomain ? 1 : 0, Bytes(keys), keys.size(), now, &denial);
    return denial;
}

bool RecordFromText(const TarneloSecureApi& api, const std::string& line, std::string& wire,
                    std::string& reason) {
    // Room for the largest rdata (65535 bytes) plus an owner name of at most 255 bytes and the 10
    // bytes of type, class, TTL and length.
    unsigned char out[65536 + 512];
    char text[TarneloReasonSize] = {};
    const long n = api.DnssecRecord(line.c_str(), out, sizeof out, text);
    // A negative count means failure with the reason in text; zero gives an empty wire.
    if (n < 0) {
        reason = text;
        return false;
    }
    wire.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    return true;
}
