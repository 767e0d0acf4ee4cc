#pragma once

#include <string>

// A DKIM key's size, read by the module's TLS library: false, with the reason, when it cannot
// be read.
bool ReadDkimKeyBits(const std::string& base64, bool ed25519, unsigned& bits, std::string& reason);
