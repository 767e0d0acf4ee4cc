#pragma once

#include "Findings.h"

#include <functional>
#include <string>
#include <vector>

// DKIM key records (RFC 6376 3.6.1, RFC 8463 for Ed25519) at SELECTOR._domainkey.DOMAIN.

struct TDkimKey {
    bool Valid = false;
    unsigned Bits = 0;
    std::string Problem;
};

// Reads a p= value: for RSA a base64 SubjectPublicKeyInfo and its size, for Ed25519 32 raw
// bytes. The key's encoding is read by a library made for it, not here.
using TDkimKeyReader = std::function<TDkimKey(const std::string& base64, bool ed25519)>;

// Of one selector's TXT records: none, several, a record that does not parse (v not first or
// not DKIM1, an unknown k, no p), a revoked key (p empty), an RSA key under 1024 bits
// (problems); under 2048 bits, t=y (warnings).
std::vector<TMailFinding> CheckDkimRecords(const std::string& selector,
                                           const std::vector<std::string>& txt,
                                           const TDkimKeyReader& readKey);
