#pragma once

#include "ByteStrings.h"
#include "CompactStrings.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The labels of a list's servers: the comment after a -f entry names its server
// ("127.0.0.61   # office"). Only the entries that carry one cost memory, so a list of a million
// bare addresses costs nothing here.
class TServerLabels {
public:
    // Entries are labelled in list order.
    void Add(size_t index, std::string label) { FLabels.emplace_back(index, std::move(label)); }
    // Entry index's label, empty when it has none.
    std::string_view Of(size_t index) const {
        const auto it = std::lower_bound(
            FLabels.begin(), FLabels.end(), index,
            [](const std::pair<size_t, std::string>& l, size_t i) { return l.first < i; });
        return it != FLabels.end() && it->first == index ? std::string_view(it->second)
                                                         : std::string_view();
    }
    void ShrinkToFit() { FLabels.shrink_to_fit(); }

private:
    std::vector<std::pair<size_t, std::string>> FLabels;
};

// A listed server as every line that names it shows it: the entry, and its label in brackets
// ("127.0.0.61 (office)"), both in presentation form. labels may be null.
inline std::string ListedServerName(const TCompactStrings& servers, const TServerLabels* labels,
                                    size_t index) {
    std::string name = PresentUtf8Text(servers[index]);
    const std::string_view label = labels != nullptr ? labels->Of(index) : std::string_view();
    return label.empty() ? name : name + " (" + PresentUtf8Text(label) + ")";
}
