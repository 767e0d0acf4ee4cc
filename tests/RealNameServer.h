#pragma once

// Starts Debian's dnsmasq on 127.0.0.N (or ::1) at port 53 (or another) with fixed records
// and ends it by its PID.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class TRealNameServer {
public:
    // extraArgs are dnsmasq options such as "--mx-host=example.test,mx1.example.test,10".
    TRealNameServer(const std::string& address, const std::vector<std::string>& extraArgs,
                    uint16_t port = 53);
    TRealNameServer(const TRealNameServer&) = delete;
    TRealNameServer& operator=(const TRealNameServer&) = delete;
    ~TRealNameServer();

    const std::string& Address() const { return FAddress; }
    static std::string Executable();

private:
    std::string FAddress;
    pid_t FPid = -1;
};
