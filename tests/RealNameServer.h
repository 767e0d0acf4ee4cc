#pragma once

// Starts a real name server of Debian's on 127.0.0.N (or ::1) and ends it by its PID: dnsmasq
// with fixed records at port 53 (or another), or the authoritative NSD with zone files.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class TRealNameServer {
public:
    // extraArgs are dnsmasq options such as "--mx-host=example.test,mx1.example.test,10".
    TRealNameServer(const std::string& address, const std::vector<std::string>& extraArgs,
                    uint16_t port = 53);
    // NSD serving each zone (name, then the zone file's records after $ORIGIN and $TTL).
    using TZones = std::vector<std::pair<std::string, std::string>>;
    TRealNameServer(const std::string& address, const TZones& zones);
    TRealNameServer(const TRealNameServer&) = delete;
    TRealNameServer& operator=(const TRealNameServer&) = delete;
    ~TRealNameServer();

    const std::string& Address() const { return FAddress; }
    static std::string Executable();

private:
    void Launch(std::vector<std::string>& args, uint16_t port, const char* what);
    std::string FAddress;
    std::string FFolder;
    pid_t FPid = -1;
};
