/*
 * Reads a list of domain names, one per line, from a file or standard input, and tracks which
 * normalized names have been seen. TDomainList::Open opens the source and, for a regular file,
 * first reads it through with CheckWhole so that line-length and count limits fail before any
 * query, then seeks back and resets its counters. Next hands out one domain at a time, calling
 * Fill for more bytes when no full line is buffered; Fill can block or return Later when nothing
 * is ready. TSeenDomains is an open-addressing hash set whose keys are stored end to end in one
 * string.
 */
#include "DomainList.h"

#include "ByteStrings.h"
#include "ListLines.h"
#include "Options.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <utility>

namespace {

std::string Quoted(std::string_view text) {
    return QuotedListText(text);
}

} // namespace

TDomainList::TDomainList(std::string name, std::ostream& err) : FName(std::move(name)), FErr(err) {}

TDomainList::~TDomainList() {
    // Standard input is not closed, since the list never opened it.
    if (FFd >= 0 && FFd != STDIN_FILENO) {
        ::close(FFd);
    }
}

bool TDomainList::Fail(const std::string& message) {
    FErr << Program << ": " << message << '\n';
    return false;
}

std::string TDomainList::Where(size_t line) const {
    return (FName == "-" ? std::string("standard input") : Quoted(FName)) + " line " +
           std::to_string(line) + ": ";
}

bool TDomainList::Open() {
    if (FName == "-") {
        FFd = STDIN_FILENO;
    } else {
        // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; it is cleared right
        // after so that reads block as usual.
        FFd = ::open(FName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (FFd < 0) {
            return Fail("cannot read the domain list " + Quoted(FName) + ": " +
                        std::strerror(errno));
        }
        ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) & ~O_NONBLOCK);
    }
    struct stat st {};
    if (::fstat(FFd, &st) != 0) {
        return Fail("cannot read the domain list " + Quoted(FName) + ": " + std::strerror(errno));
    }
    // A device or a folder is no list: /dev/zero would never end. Standard input is what the
    // caller made it.
    if (FName != "-" && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return Fail("the domain list " + Quoted(FName) + " is not a regular file or a pipe");
    }
    // Pipes, and standard input that is not a regular file, skip the pre-check and are read only
    // as they go.
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    // Every bound is checked before anything is sent, then the list is read again as it goes,
    // from where it stood: standard input may have been read from before.
    const off_t start = ::lseek(FFd, 0, SEEK_CUR);
    // CheckWhole counts domains in FCount and stops at the first over-long line or excess domain.
    const bool ok = CheckWhole();
    if (ok && FCount == 0) {
        return Fail(Quoted(FName) + " holds no domains");
    }
    // A failed lseek at the start leaves start at -1, which is treated as unreadable too.
    if (ok && (start < 0 || ::lseek(FFd, start, SEEK_SET) != start)) {
        return Fail("cannot read the domain list " + Quoted(FName) + ": " + std::strerror(errno));
    }
    FBuffer.clear();
    FTaken = 0;
    FLine = 0;
    FCount = 0;
    FEof = false;
    return ok;
}

bool TDomainList::CheckWhole() {
    std::string domain;
    for (;;) {
        switch (Next(true, domain)) {
        case TGot::End:
            return true;
        case TGot::Failed:
            return false;
        default:
            break;
        }
    }
}

bool TDomainList::Line(std::string_view line, std::string& domain, bool& got) {
    ++FLine;
    const std::string_view entry = SplitListLine(line).Entry;
    // A line with an empty entry still counts toward line numbers but yields no domain.
    got = !entry.empty();
    if (!got) {
        return true;
    }
    // The limit is checked before counting, so exactly MaxDomains names are allowed and the next
    // one fails.
    if (FCount == MaxDomains) {
        return Fail(Where(FLine) + "more than " + std::to_string(MaxDomains) + " domains");
    }
    ++FCount;
    domain.assign(entry);
    return true;
}

TDomainList::TGot TDomainList::Fill(bool wait) {
    // With wait false, poll has a zero timeout and Later is returned at once when nothing is
    // ready.
    pollfd p{FFd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, wait ? -1 : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return TGot::Later;
    }
    char chunk[65536];
    ssize_t got = 0;
    do {
        got = ::read(FFd, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        Fail("cannot read the domain list " + Quoted(FName) + ": " + std::strerror(errno));
        return TGot::Failed;
    }
    if (got == 0) {
        // A zero-byte read marks the end of the file; the appended chunk is then empty, and Next
        // finishes any last line that has no newline.
        FEof = true;
    }
    // What was taken goes only now: a line at a time would move the rest each time.
    FBuffer.erase(0, FTaken);
    FTaken = 0;
    FBuffer.append(chunk, static_cast<size_t>(got));
    return TGot::Domain;
}

TDomainList::TGot TDomainList::Next(bool wait, std::string& domain) {
    for (;;) {
        // rest is the buffered text not yet handed out, starting at FTaken.
        const std::string_view rest = std::string_view(FBuffer).substr(FTaken);
        const size_t end = rest.find('\n');
        const size_t length = end == std::string_view::npos ? rest.size() : end;
        // A CRLF line end is not counted; a line still coming may be cut before its LF.
        const bool cr = length > 0 && rest[length - 1] == '\r';
        // The length is checked before a newline arrives, so an over-long line fails once enough
        // bytes are buffered. With a limit of N, N bytes then CRLF pass and N+1 bytes then CRLF
        // fail.
        if (length - (cr ? 1 : 0) > MaxLineBytes) {
            // FLine + 1, because the failing line has not been counted yet.
            Fail(Where(FLine + 1) + "a line is longer than " + std::to_string(MaxLineBytes) +
                 " bytes");
            return TGot::Failed;
        }
        // A full line, or the tail without a newline at the end of the file, is handed to Line.
        if (end != std::string_view::npos || (FEof && !rest.empty())) {
            bool got = false;
            const bool ok = Line(rest.substr(0, length), domain, got);
            // FTaken moves past the newline as well, or to the buffer's end for the tail.
            FTaken += end == std::string_view::npos ? rest.size() : end + 1;
            if (!ok) {
                return TGot::Failed;
            }
            if (got) {
                return TGot::Domain;
            }
            continue;
        }
        if (FEof) {
            return TGot::End;
        }
        // Later or Failed from Fill is passed up; Domain from Fill only means more bytes arrived,
        // so the loop looks for a line again.
        const TGot filled = Fill(wait);
        if (filled != TGot::Domain) {
            return filled;
        }
    }
}

std::string DomainKey(std::string_view ascii) {
    // One trailing dot is dropped unless the name is only ".", so example.com. and Example.COM
    // give the same key.
    if (!ascii.empty() && ascii.back() == '.' && ascii.size() > 1) {
        ascii.remove_suffix(1);
    }
    return AsciiLower(std::string(ascii));
}

bool TSeenDomains::Add(std::string_view key) {
    // Keeps the table at most half full: it grows before the count plus one would pass half the
    // slots, starting at 1024.
    if ((FEnds.size() + 1) * 2 > FSlots.size()) {
        Grow();
    }
    const size_t mask = FSlots.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(key)&mask;; at = (at + 1) & mask) {
        const uint32_t slot = FSlots[at];
        // Slot values are one-based indexes into FEnds, so 0 marks an empty slot; the key's text
        // is appended and its end recorded.
        if (slot == 0) {
            FText.append(key);
            FEnds.push_back(FText.size());
            FSlots[at] = static_cast<uint32_t>(FEnds.size());
            return true;
        }
        // Key n, counted from 1, runs from the end of key n-1 (or 0 for the first key) to
        // FEnds[n-1].
        const size_t start = slot == 1 ? 0 : FEnds[slot - 2];
        if (std::string_view(FText).substr(start, FEnds[slot - 1] - start) == key) {
            // A duplicate returns false and adds nothing.
            return false;
        }
    }
}

void TSeenDomains::Grow() {
    // Sizes stay powers of two, so the mask can replace a modulo.
    std::vector<uint32_t> slots(FSlots.empty() ? 1024 : FSlots.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    // Each stored key is reinserted into the larger table with the same linear probing.
    for (size_t i = 0; i < FEnds.size(); ++i) {
        const size_t start = i == 0 ? 0 : FEnds[i - 1];
        const std::string_view key = std::string_view(FText).substr(start, FEnds[i] - start);
        size_t at = std::hash<std::string_view>{}(key)&mask;
        while (slots[at] != 0) {
            at = (at + 1) & mask;
        }
        slots[at] = static_cast<uint32_t>(i + 1);
    }
    FSlots = std::move(slots);
}
