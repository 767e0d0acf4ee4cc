#pragma once

#include <cstdint>

class TLoopCore;

// The loop's UDP side: one connected socket per exchange, the query sent as the machine asks,
// the datagrams that come handed to the machine.
class TUdpSide {
public:
    explicit TUdpSide(TLoopCore& loop) : FLoop(loop) {}
    // Sends the query, opening the socket the first time.
    void SendUdp(uint32_t slot);
    // The socket is readable.
    void ReadDatagrams(uint32_t slot);

private:
    TLoopCore& FLoop;
};
