#pragma once

// What the scripted resolvers of the --dnssec tests do to the replies they relay, and the
// records of the KeyTrap zone one of them serves itself.

#include <cstdint>
#include <string>

namespace ScriptedResolvers {

// The KeyTrap zone's key tag: 40 keys share it, and one of them the DS in test names.
inline constexpr uint16_t TrapTag = 4242;
inline constexpr int TrapKeys = 40;

// An ECDSA-shaped DNSKEY (a KSK) whose last two bytes are chosen so its tag is TrapTag.
const std::string& TrapKey(int n);
// The SHA-256 DS of trap.test's first key, as a record of test.
std::string TrapDs();
// trap.test's answers: 40 keys of one tag, each with an RRSIG over the set, and an MX.
std::string Flooded(const std::string& query);

// The reply with the records from the first RRSIG of its answer on dropped; for a denial, all
// but its SOA and the SOA's signature (its NSEC and NSEC3 records go).
std::string WithoutSignatures(const std::string& message);
// The reply with a byte of its first answer RRSIG changed, and AD set.
std::string Forged(std::string message);

} // namespace ScriptedResolvers
