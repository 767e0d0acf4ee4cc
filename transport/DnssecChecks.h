#pragma once

#include "SecureApi.h"

#include <cstdint>
#include <string>
#include <string_view>

// libldns's DNSSEC checks through the secure module, over replies as they came (TReply's
// Message) and record lists (records in wire form one after the other, uncompressed). The
// module is loaded by the first caller of SecureModule; these take it as loaded.

// One record of a record list.
std::string RecordWire(const std::string& ownerWire, uint16_t type, uint32_t ttl,
                       std::string_view rdata);

TarneloDnssecCheck VerifyRrset(const TarneloSecureApi& api, const std::string& reply, int section,
                               const std::string& ownerWire, uint16_t type, const std::string& keys,
                               long long now);

// 1 when the DS record names the DNSKEY record, 0 when not, -1 for a digest type that cannot
// be computed.
int DsMatches(const TarneloSecureApi& api, const std::string& ds, const std::string& key);

TarneloDnssecDenial ProveDenial(const TarneloSecureApi& api, const std::string& reply,
                                const std::string& nameWire, uint16_t type, bool nxdomain,
                                const std::string& keys, long long now);

// One line of a zone file as a record of a record list; false with the reason when it is no
// record, true with wire empty for a blank or comment line.
bool RecordFromText(const TarneloSecureApi& api, const std::string& line, std::string& wire,
                    std::string& reason);
