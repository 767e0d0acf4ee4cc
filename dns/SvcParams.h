#pragma once

#include <string>
#include <string_view>

// The SvcParams of SVCB and HTTPS records in the form of RFC 9460 2.1.

// A key's name, or "keyNNNNN" for one without a name.
std::string SvcKey(unsigned key);

// The text of one SvcParam's value (empty for no-default-alpn); false when it does not parse as
// its key's.
bool SvcParamValue(unsigned key, std::string_view value, std::string& text);
