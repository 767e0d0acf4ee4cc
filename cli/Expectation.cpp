/*
 * Parses --expect's comma-separated list into host records, one per entry, in the order given.
 * Each entry is trimmed of spaces and tabs and split at its first blank into an optional
 * preference from 0 to 65535 and a host. A final dot is dropped from the host. The first bad entry
 * stops the parse and sets the message.
 */
#include "Expectation.h"

#include <charconv>

bool ParseExpectation(std::string_view list, TExpectation& expectation, std::string& problem) {
    // Cleared first, so a failed parse leaves only the entries accepted before the bad one.
    expectation.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        std::string_view item = list.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        const size_t space = item.find_first_of(" \t");
        std::optional<uint16_t> preference;
        std::string_view host = item;
        if (space != std::string_view::npos) {
            const std::string_view number = item.substr(0, space);
            host = item.substr(item.find_first_not_of(" \t", space));
            unsigned value = 0;
            const auto [end, ec] =
                std::from_chars(number.data(), number.data() + number.size(), value);
            // The whole token must be digits that fit in 16 bits: "1x mx" stops early and "70000
            // mx" is too large, so both are refused.
            if (ec != std::errc() || end != number.data() + number.size() || value > 65535) {
                problem = "'" + std::string(number) + "' is no preference (0 to 65535)";
                return false;
            }
            preference = static_cast<uint16_t>(value);
        }
        if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) {
            problem = item.empty() ? "an entry is empty" : "'" + std::string(item) + "' is no host";
            return false;
        }
        // An all-digit host means the entry had no host, as in "10" or "10 20".
        if (host.find_first_not_of("0123456789") == std::string_view::npos) {
            problem = "'" + std::string(item) + "' is a preference without a host";
            return false;
        }
        // "mx1.example." and "mx1.example" come out alike, while a lone "." has size 1 and is
        // kept.
        if (host.size() > 1 && host.back() == '.') {
            host.remove_suffix(1);
        }
        expectation.push_back(HostRecord(preference, std::string(host)));
        // A trailing comma leaves an empty last item, which fails as "an entry is empty".
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}
