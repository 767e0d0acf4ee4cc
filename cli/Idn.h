#pragma once

#include <string>

// The domain as it goes out: non-ASCII letters become the A-label (UTS #46, non-transitional).
// libidn2 is loaded the first time a name needs it, so a lookup of an ASCII name loads nothing
// it does not use. False with problem set when the name cannot be converted or the library is
// missing.
bool DomainToAscii(const std::string& domain, std::string& ascii, std::string& problem);

// The domain of a default-mode run, checked before anything is sent: converted as above, then
// refused when it is empty, has an empty label, a label over 63 bytes or more than 253
// characters (one final dot aside), or is a URL or a mail address (with a hint at the domain in
// it). "." is the root, asked as such. problem is the whole message, quoting the domain as given.
bool CheckDomain(const std::string& domain, std::string& ascii, std::string& problem);
