#pragma once

#include <cstdint>
#include <string>

// One IPv4 datagram socket, never bound or connected. Failures never throw: every operation
// leaves its outcome in LastError (0 for success, 10060 for a time-out, errno otherwise).
class TUdpSocket {
public:
    TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
    ~TUdpSocket();

    bool IsValid() const noexcept { return FHandle >= 0; }
    int LastError() const noexcept { return FLastError; }

    // Resolves host (numeric first, then a name lookup) and service to the destination; sends
    // nothing. A host that does not resolve leaves the all-ones address.
    void SetDestination(const std::string& host, const std::string& service);
    // Network byte order, as the system hands them over.
    uint32_t DestAddress() const noexcept { return FDestAddress; }
    uint16_t DestPort() const noexcept { return FDestPort; }
    bool DestinationResolved() const noexcept { return FDestResolved; }

    void SendDatagram(const std::string& data);

    // Waits up to timeoutMs (-1: no limit) for one datagram and takes it whole. False with a
    // non-zero LastError when none came or the read failed.
    bool ReceiveDatagram(int timeoutMs, std::string& data, uint32_t& fromAddress,
                         uint16_t& fromPort);

    // The local port the system gave at the first send, in host order; 0 before it.
    uint16_t LocalPort() const;

private:
    int FHandle = -1;
    int FLastError = 0;
    uint32_t FDestAddress = 0xFFFFFFFFu;
    uint16_t FDestPort = 0;
    bool FDestResolved = false;
};
