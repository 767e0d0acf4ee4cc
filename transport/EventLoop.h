#pragma once

#include "Exchange.h"
#include "Servers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The default mode's driver of exchanges: one epoll loop over non-blocking sockets for every
// exchange in flight, their deadlines in one min-heap. It holds descriptors, deadlines and
// buffers only; what each message means is the exchange machine's to say.

// Where it goes, and what it asks: TExchangeRequest{target, question}. A plain server's target
// carries no channel, so a list of a million addresses carries nothing more here.
struct TExchangeRequest : TTarget {
    TQuestion Ask;
};

// "udp", "tcp", "tls" or "https".
const char* TransportOf(const TTarget& target, const TExchangeResult& result);

struct TExchangeOutcome {
    TExchangeResult Result;
    int Error = 0; // errno of a socket failure
    double RoundTripMs = 0;
};

struct TLoopSettings {
    int TimeoutMs = DefaultTimeoutMs;
    // Datagrams per UDP query, sent at evenly spaced moments within the time limit: a lost
    // datagram costs a retry, not a false "no reply".
    int Tries = 1;
    size_t MaxInFlight = 10000;
    // UDP sockets per address family the exchanges share (no more than MaxInFlight are
    // opened). Tests set fewer to make exchanges share one; with 1,024 and more in flight,
    // the source port still adds ten bits a forger must guess.
    size_t UdpSockets = 1024;
    // Called about every 100 ms while the loop runs.
    std::function<void(size_t asked, size_t done, size_t failed)> Progress;
};

// Gives request number i; asked once per request, in order, only when it is about to start, so
// that a long list costs memory only for the exchanges in flight.
using TRequestSource = std::function<TExchangeRequest(size_t)>;
using TOutcomeSink = std::function<void(size_t, TExchangeOutcome&&)>;

// Runs count requests; done(index, outcome) is called once per request, in the order they end.
// Throws std::system_error when epoll itself cannot be had.
void RunExchanges(size_t count, const TRequestSource& request, const TLoopSettings& settings,
                  const TOutcomeSink& done);
void RunExchanges(const std::vector<TExchangeRequest>& requests, const TLoopSettings& settings,
                  const TOutcomeSink& done);

// Gives the next request while the loop runs, or none when it has none to give now (those to
// come may wait on outcomes still out); it is asked again after outcomes come in. Requests are
// numbered in the order given.
using TRequestFeed = std::function<std::optional<TExchangeRequest>()>;

// Runs the requests the feed gives until nothing is in flight and it gives none; done as above.
void RunExchanges(const TRequestFeed& feed, const TLoopSettings& settings,
                  const TOutcomeSink& done);
