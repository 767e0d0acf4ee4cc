#pragma once

// A zone served by a Knot primary and an NSD secondary on loopback, so that the secondary can
// be held behind: the primary is started again with a newer zone and tells no one, and the
// secondary keeps its copy until told (Notify) or until its SOA refresh, an hour away.

#include "DnsBytes.h"
#include "Kdig.h"
#include "SecureServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

class TPrimaryAndSecondary {
public:
    // zone: its name; records: the zone's records after $ORIGIN and $TTL, SOA first.
    TPrimaryAndSecondary(std::string zone, std::string primary, std::string secondary,
                         const std::string& records, uint32_t serial)
        : FZone(std::move(zone)), FPrimary(std::move(primary)), FSecondary(std::move(secondary)) {
        StartPrimary(records);
        StartSecondary();
        WaitForSerial(FSecondary, serial);
    }
    TPrimaryAndSecondary(const TPrimaryAndSecondary&) = delete;
    TPrimaryAndSecondary& operator=(const TPrimaryAndSecondary&) = delete;

    // The primary again with a newer zone; the secondary is not told.
    void Publish(const std::string& records, uint32_t serial) {
        FKnot.reset();
        StartPrimary(records);
        WaitForSerial(FPrimary, serial);
    }

    // A NOTIFY to the secondary, as from the primary: it asks the primary and transfers.
    void Notify(uint32_t serial) const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, FPrimary.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        ::inet_pton(AF_INET, FSecondary.c_str(), &to.sin_addr);
        // Opcode NOTIFY with AA, one question: the zone's SOA.
        const std::string notify = TestDns::Word(0x4242) + TestDns::Word(0x2400) +
                                   TestDns::Word(1) + TestDns::Word(0) + TestDns::Word(0) +
                                   TestDns::Word(0) + TestDns::Name(FZone) + TestDns::Word(6) +
                                   TestDns::Word(1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::sendto(fd, notify.data(), notify.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        WaitForSerial(FSecondary, serial);
    }

    ~TPrimaryAndSecondary() {
        FNsd.reset();
        FKnot.reset();
        std::error_code ec;
        std::filesystem::remove_all(FKnotFolder, ec);
    }

private:
    static std::string Folder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        return pattern;
    }

    void StartPrimary(const std::string& records) {
        if (FKnotFolder.empty()) {
            FKnotFolder = Folder("tarnelo-primary");
        }
        std::ofstream(FKnotFolder + "/zone") << "$ORIGIN " << FZone << ".\n$TTL 300\n" << records;
        std::ofstream(FKnotFolder + "/knot.conf")
            << "server:\n    listen: " << FPrimary << "@53\n    rundir: " << FKnotFolder
            << "\ndatabase:\n    storage: " << FKnotFolder << "\nlog:\n  - target: " << FKnotFolder
            << "/log\n    any: info\nacl:\n  - id: secondary\n    address: " << FSecondary
            << "\n    action: transfer\nzone:\n  - domain: " << FZone
            << "\n    storage: " << FKnotFolder
            << "\n    file: zone\n    journal-content: none\n    zonefile-load: whole\n"
            << "    acl: secondary\n";
        FKnot = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"knotd", "-c", FKnotFolder + "/knot.conf"}, FPrimary, 53);
    }

    void StartSecondary() {
        const std::string folder = Folder("tarnelo-secondary");
        std::ofstream(folder + "/nsd.conf")
            << "server:\n  ip-address: " << FSecondary << "\n  port: 53\n  username: \"\"\n"
            << "  chroot: \"\"\n  zonesdir: \"" << folder << "\"\n  database: \"\"\n"
            << "  pidfile: \"\"\n  xfrdfile: \"" << folder << "/xfrd.state\"\n"
            << "  zonelistfile: \"" << folder << "/zone.list\"\n  server-count: 1\n"
            << "  verbosity: 1\n  logfile: \"" << folder << "/log\"\n"
            << "remote-control:\n  control-enable: no\nzone:\n  name: \"" << FZone
            << "\"\n  zonefile: \"zone\"\n  request-xfr: " << FPrimary << " NOKEY\n"
            << "  allow-notify: " << FPrimary << " NOKEY\n  outgoing-interface: " << FSecondary
            << "\n";
        FNsd = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/usr/sbin/nsd", "-d", "-c", folder + "/nsd.conf"}, FSecondary,
            53, folder);
    }

    void WaitForSerial(const std::string& server, uint32_t serial) const {
        for (int i = 0; i < 200; ++i) {
            const std::string soa = Kdig(server, "SOA", FZone);
            if (soa.find(" " + std::to_string(serial) + " ") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error(server + " never served serial " + std::to_string(serial));
    }

    std::string FZone;
    std::string FPrimary;
    std::string FSecondary;
    std::string FKnotFolder;
    std::unique_ptr<TPeerProcess> FKnot;
    std::unique_ptr<TPeerProcess> FNsd;
};
