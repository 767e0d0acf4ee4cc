/*
 * Asks the secure module for a DKIM key's size in bits and hands back the module's reason text on
 * failure.
 */
#include "DkimKeyBits.h"

#include "SecureLoader.h"

bool ReadDkimKeyBits(const std::string& base64, bool ed25519, unsigned& bits, std::string& reason) {
    // When the module is unavailable, reason holds whatever SecureModule put there.
    const TarneloSecureApi* api = SecureModule(reason);
    if (api == nullptr) {
        return false;
    }
    char text[TarneloReasonSize] = {};
    if (api->KeyBits(base64.c_str(), ed25519 ? 1 : 0, &bits, text) != 0) {
        reason = text;
        return false;
    }
    return true;
}
