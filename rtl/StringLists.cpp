/*
 * Implements nested batch counting and CR LF text output for every list, and the in-memory list's
 * bounds-checked access and case-blind sort. LinesToText sizes its result in one pass over
 * EntryLength and fills it with AppendEntry, so a list overriding both copies each entry once.
 */
#include "StringLists.h"

#include "ByteStrings.h"

#include <algorithm>
#include <stdexcept>

void TStrings::BeginUpdate() {
    if (FUpdateCount == 0) {
        SetUpdateState(true);
    }
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    // An unmatched EndUpdate is ignored, so the count never drops below zero.
    if (FUpdateCount == 0) {
        return;
    }
    --FUpdateCount;
    if (FUpdateCount == 0) {
        SetUpdateState(false);
    }
}

std::string TStrings::LinesToText() const {
    const int n = Count();
    size_t size = 0;
    for (int i = 0; i < n; ++i) {
        // Two bytes per entry for CR LF: entries "ab" and "" reserve 4 + 2 = 6.
        size += EntryLength(i) + 2;
    }
    std::string text;
    text.reserve(size);
    for (int i = 0; i < n; ++i) {
        AppendEntry(i, text);
        text += "\r\n";
    }
    return text;
}

std::string TStringList::Get(int index) const {
    return FItems.at(static_cast<size_t>(index));
}

void TStringList::Put(int index, const std::string& s) {
    FItems.at(static_cast<size_t>(index)) = s;
}

void TStringList::Add(const std::string& s) {
    FItems.push_back(s);
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count()) {
        throw std::out_of_range("TStringList::Delete");
    }
    FItems.erase(FItems.begin() + index);
}

int TStringList::CompareStrings(const std::string& a, const std::string& b) const {
    return AsciiCompareText(a, b);
}

void TStringList::Sort() {
    std::sort(FItems.begin(), FItems.end(), [this](const std::string& a, const std::string& b) {
        return CompareStrings(a, b) < 0;
    });
}
