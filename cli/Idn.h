#pragma once

#include <string>

// The domain as it goes out: non-ASCII letters become the A-label (UTS #46, non-transitional).
// libidn2 is loaded the first time a name needs it, so a lookup of an ASCII name loads nothing
// it does not use. False with problem set when the name cannot be converted or the library is
// missing.
bool DomainToAscii(const std::string& domain, std::string& ascii, std::string& problem);
