#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What the walk's files share: its bounds, and small steps over names in wire form.

// Bounds on what one reply can make the walk do.
constexpr size_t MaxNameServers = 20;
constexpr int MaxSteps = 16;
// A name's addresses beyond these cost a time limit each and reach the same server.
constexpr size_t MaxAddressesPerName = 4;
// On the detour to a parent zone a few of its servers will do: one referral is all it is for.
constexpr size_t MaxParentServers = 4;

inline size_t LabelCount(std::string_view wire) {
    size_t count = 0;
    for (size_t i = 0; i < wire.size() && wire[i] != '\0';
         i += 1 + static_cast<unsigned char>(wire[i])) {
        ++count;
    }
    return count;
}

inline std::string ParentOf(std::string_view wire) {
    if (wire.empty() || wire[0] == '\0') {
        return std::string(1, '\0');
    }
    return std::string(wire.substr(1 + static_cast<unsigned char>(wire[0])));
}
