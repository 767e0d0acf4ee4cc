#pragma once

#include "Exchange.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The command line's driver of exchanges: one epoll loop over non-blocking sockets for every
// exchange in flight, their deadlines in one min-heap. Each exchange asks over UDP with an
// EDNS(0) OPT record, asks once more without it when the server answers FORMERR, NOTIMP or
// garbage, and asks over TCP (RFC 7766 framing) when the reply is truncated, all within one
// time limit. Which message is the reply is judged by the exchange rules.

enum class TExchangeStatus {
    Ok,
    TimedOut,
    ErrorRcode,
    TooShort,
    Malformed,   // the server's reply does not answer the question asked
    Truncated,   // TC set and TCP failed: the partial answer is kept
    SocketError, // no socket could be made, or the send failed
    Unresolved,  // the caller found no address
};

struct TExchangeOutcome {
    TExchangeStatus Status = TExchangeStatus::TimedOut;
    int Rcode = 0;
    int Error = 0; // errno of a socket failure
    double RoundTripMs = 0;
    bool OverTcp = false;
    bool EdnsDropped = false;       // asked once more without EDNS
    std::vector<std::string> Lines; // the matching records' texts, in reply order
    std::string Reply;              // with KeepReply: the reply that was decoded
};

struct TExchangeRequest {
    TEndpoint Server;
    bool Resolved = true;
    std::string Name; // the domain as it goes out (A-labels)
    uint16_t Type = 15;
    bool RecursionDesired = true;
    bool KeepReply = false; // hand the decoded reply's bytes back as well
    bool NameAsIs = false;  // a dotted quad is a name here, not asked for its reverse name
};

struct TLoopSettings {
    int TimeoutMs = 5000;
    size_t MaxInFlight = 10000;
    // Called about every 100 ms while the loop runs.
    std::function<void(size_t asked, size_t done, size_t failed)> Progress;
};

// Runs every request; done(index, outcome) is called once per request, in the order they end.
// Throws std::system_error when epoll itself cannot be had.
void RunExchanges(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
                  const std::function<void(size_t, TExchangeOutcome&&)>& done);
