#pragma once

#include <cstddef>
#include <cstdint>

// Parses data once as the default mode does, with every record's text form and the exchange's
// steps; then decodes it as the window's Query does once a datagram is accepted, for MX and one
// other type (every type with everyType). Aborts if a result breaks what callers rely on.
// Returns the number of records and lines decoded in all.
int RunReplyFuzzCase(const uint8_t* data, size_t size, bool everyType = false);
