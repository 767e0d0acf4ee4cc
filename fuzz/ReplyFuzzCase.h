#pragma once

#include <cstddef>
#include <cstdint>

// Decodes data as a reply, exactly as Query does once a datagram is accepted, for MX and one
// other type (every type with everyType), and aborts if a decoded line breaks what callers
// rely on. Returns the number of lines decoded in all.
int RunReplyFuzzCase(const uint8_t* data, size_t size, bool everyType = false);
