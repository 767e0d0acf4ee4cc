#pragma once

#include "ListLines.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// --domains: the list of domains, one a line, with the comment and blank-line rules of -f's
// lists, read as the run goes so that memory follows the domains in flight. A regular file is
// checked whole before anything is sent; a pipe as it streams.
class TDomainList {
public:
    static constexpr size_t MaxLineBytes = MaxListLineBytes;
    static constexpr size_t MaxDomains = MaxListEntries;

    // name: a file, or "-" for standard input.
    TDomainList(std::string name, std::ostream& err);
    ~TDomainList();
    TDomainList(const TDomainList&) = delete;
    TDomainList& operator=(const TDomainList&) = delete;

    // Opens the list and checks a regular file's bounds; false (reported) when it cannot be had
    // or breaks one.
    bool Open();

    enum class TGot {
        Domain, // domain holds the next entry
        Later,  // none yet: the writer has not sent it
        End,
        Failed, // reported
    };
    // The next entry. wait: block until one comes or the list ends.
    TGot Next(bool wait, std::string& domain);
    // Entries read so far.
    size_t Count() const { return FCount; }

private:
    bool Fail(const std::string& message);
    std::string Where(size_t line) const;
    // The entry of a complete line, if it holds one: false (reported) past a bound.
    bool Line(std::string_view line, std::string& domain, bool& got);
    // Reads what is there; Later when nothing came within the wait.
    TGot Fill(bool wait);
    bool CheckWhole();

    std::string FName;
    std::ostream& FErr;
    int FFd = -1;
    std::string FBuffer; // read; from FTaken on, not yet taken
    size_t FTaken = 0;
    size_t FLine = 0;
    size_t FCount = 0;
    bool FEof = false;
};

// Domains seen before, each once, in a compact table: a million cost tens of bytes each.
class TSeenDomains {
public:
    // False when key was added before.
    bool Add(std::string_view key);

private:
    void Grow();
    std::string FText;
    std::vector<size_t> FEnds;
    std::vector<uint32_t> FSlots; // 1 + the entry's place, 0 for free
};

// How two entries name the same domain: the name as it goes out, in lower case, without its
// final dot.
std::string DomainKey(std::string_view ascii);
