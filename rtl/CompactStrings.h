#pragma once

#include <string>
#include <string_view>
#include <vector>

// Many short strings in one buffer, for lists that may hold a million entries: each costs its
// bytes and one offset.
class TCompactStrings {
public:
    void Add(std::string_view text) {
        FText.append(text);
        FEnds.push_back(FText.size());
    }
    size_t Size() const noexcept { return FEnds.size(); }
    bool Empty() const noexcept { return FEnds.empty(); }
    std::string_view operator[](size_t i) const noexcept {
        const size_t start = i == 0 ? 0 : FEnds[i - 1];
        return std::string_view(FText).substr(start, FEnds[i] - start);
    }
    void ShrinkToFit() {
        FText.shrink_to_fit();
        FEnds.shrink_to_fit();
    }

private:
    std::string FText;
    std::vector<size_t> FEnds;
};
