#include "Message.h"

#include "DnsProtocol.h"
#include "Reply.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

using namespace DnsProtocol;

std::string EncodeWord(uint16_t value) {
    std::string out(2, '\0');
    out[0] = static_cast<char>(value >> 8);
    out[1] = static_cast<char>(value & 0xFF);
    return out;
}

bool IsDottedQuad(std::string_view text) {
    int dots = 0;
    for (const char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

std::string ReverseDottedName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t end = text.size();
    for (;;) {
        const size_t dot = text.rfind('.', end == 0 ? std::string_view::npos : end - 1);
        if (end == 0 || dot == std::string_view::npos) {
            out.append(text.substr(0, end));
            return out;
        }
        out.append(text.substr(dot + 1, end - dot - 1));
        out += '.';
        end = dot;
    }
}

std::string QueryNameFor(const std::string& name) {
    if (IsDottedQuad(name)) {
        return ReverseDottedName(name) + ".in-addr.arpa";
    }
    return name;
}

std::string EncodeDomainName(std::string_view name) {
    std::string out;
    if (name.empty()) {
        out += '\0';
        return out;
    }
    out.reserve(name.size() + 2);
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        const bool atEnd = i == name.size();
        if (atEnd || name[i] == '.') {
            const size_t length = i - start;
            if (!atEnd || length > 0) {
                out += static_cast<char>(length & 0xFF);
                out.append(name.substr(start, length));
            }
            start = i + 1;
        }
    }
    out += '\0';
    return out;
}

namespace {

// A forked child must not draw the words its parent drew too: the fork empties every buffer.
std::atomic<unsigned> GForks{0};

struct TRandomWords {
    std::array<uint16_t, 256> Words{};
    size_t Next = 0;
    size_t Filled = 0;
    unsigned Forks = 0;
};

// The next word from the system's cryptographic source; one system call fills a buffer of
// them, since a call per identifier is a large part of the cost of a run of many exchanges.
uint16_t RandomWord() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { ++GForks; });
    (void)registered;
    thread_local TRandomWords buffer;
    if (buffer.Forks != GForks.load(std::memory_order_relaxed)) {
        buffer.Next = buffer.Filled = 0;
        buffer.Forks = GForks.load(std::memory_order_relaxed);
    }
    while (buffer.Next == buffer.Filled) {
        const ssize_t got = getrandom(buffer.Words.data(), sizeof buffer.Words, 0);
        if (got >= static_cast<ssize_t>(sizeof(uint16_t))) {
            buffer.Next = 0;
            buffer.Filled = static_cast<size_t>(got) / sizeof(uint16_t);
        } else if (got < 0 && errno != EINTR) {
            // No entropy source at all: fail loudly rather than send a guessable identifier.
            std::perror("getrandom");
            std::abort();
        }
    }
    return buffer.Words[buffer.Next++];
}

} // namespace

// A predictable identifier would let an off-path sender forge replies. Rejection keeps it
// uniform: 15 bits, and the one value past the top drawn again.
uint16_t RandomQueryId() {
    for (;;) {
        const uint16_t value = RandomWord() & 0x7FFF;
        if (value <= MaxQueryId) {
            return value;
        }
    }
}

std::string BuildQueryHeader(uint16_t id, uint16_t flags, uint16_t arcount) {
    return EncodeWord(id) + EncodeWord(flags) + EncodeWord(1) + EncodeWord(0) + EncodeWord(0) +
           EncodeWord(arcount);
}

std::string BuildQuestionEntry(std::string_view name, uint16_t type) {
    return EncodeDomainName(name) + EncodeWord(type) + EncodeWord(ClassIn);
}

namespace {

// Header, the question entry of encodedName, and the OPT record when the flavour asks for one.
void AssembleQuery(TQueryMessage& query, std::string_view encodedName,
                   const TQueryFlavour& flavour) {
    query.Id = flavour.ZeroId ? 0 : RandomQueryId();
    const bool edns = flavour.EdnsUdpSize != 0;
    std::string& b = query.Bytes;
    const uint16_t flags = (flavour.RecursionDesired ? FlagsRecursionDesired : 0) |
                           (flavour.CheckingDisabled ? FlagsCheckingDisabled : 0);
    b = BuildQueryHeader(query.Id, flags, edns ? 1 : 0);
    b.append(encodedName);
    b += EncodeWord(query.Type) + EncodeWord(ClassIn);
    if (edns) {
        // The root as owner, the payload size as class, extended RCODE and version 0, flags,
        // no options.
        b += '\0';
        b += EncodeWord(TypeOPT) + EncodeWord(flavour.EdnsUdpSize);
        b += EncodeWord(0) + EncodeWord(flavour.DnssecOk ? EdnsFlagDnssecOk : 0) + EncodeWord(0);
    }
}

} // namespace

TQueryMessage BuildQuery(const std::string& name, uint16_t type, const TQueryFlavour& flavour) {
    TQueryMessage query;
    query.QueryName = flavour.NameAsIs ? name : QueryNameFor(name);
    query.Type = type;
    AssembleQuery(query, EncodeDomainName(query.QueryName), flavour);
    return query;
}

TQueryMessage BuildWireQuery(std::string_view wire, uint16_t type, const TQueryFlavour& flavour) {
    TQueryMessage query;
    query.Type = type;
    query.QueryName = WireNameDotted(wire); // only to name the query in messages
    AssembleQuery(query, wire, flavour);
    return query;
}
