/*
 * Starts dnsmasq or NSD as a child process on a loopback address and keeps it running until
 * destruction. Both constructors build a command line, and for NSD also a temporary folder with
 * nsd.conf and one file per zone. They then hand it to Launch, which spawns the process and probes
 * it with a DNS query until it answers. The destructor signals FPid with SIGTERM, reaps it, and
 * deletes FFolder when it is set.
 */
#include "RealNameServer.h"

#include "Spawn.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

// True once something answers a DNS query on address and port.
bool Answers(const std::string& address, uint16_t port) {
    // Numeric-only flags keep getaddrinfo from doing any name lookup, so IPv4 and IPv6 literals
    // such as ::1 both work, and a malformed address just gives false.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* where = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &where) != 0) {
        return false;
    }
    const int fd = ::socket(where->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A query for "." type A; any reply will do.
    const char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    ::sendto(fd, query, sizeof query, 0, where->ai_addr, where->ai_addrlen);
    ::freeaddrinfo(where);
    // Any reply within 100 ms counts as ready; its content is never read.
    pollfd pfd{fd, POLLIN, 0};
    const bool ok = ::poll(&pfd, 1, 100) == 1;
    ::close(fd);
    return ok;
}

} // namespace

// Gives the first of the two paths that is executable, or an empty string when neither is; the
// constructor turns that empty string into an error.
std::string TRealNameServer::Executable() {
    for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

TRealNameServer::TRealNameServer(const std::string& address,
                                 const std::vector<std::string>& extraArgs, uint16_t port)
    : FAddress(address) {
    const std::string exe = Executable();
    if (exe.empty()) {
        throw std::runtime_error("dnsmasq is not installed (Debian package dnsmasq-base)");
    }
    // --keep-in-foreground stops dnsmasq from forking away, so the PID from Spawn is the server
    // itself and the destructor's SIGTERM reaches it. extraArgs follow these fixed options.
    std::vector<std::string> args = {exe,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port),
                                     "--listen-address=" + address,
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-facility=/dev/null"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Launch(args, port, "dnsmasq");
}

// Makes up to 100 probes, each waiting up to 100 ms for a reply. A constructor that throws gets no
// destructor call, so every failing path here reaps the child itself and clears FPid.
void TRealNameServer::Launch(std::vector<std::string>& args, uint16_t port, const char* what) {
    FPid = Spawn(args);
    for (int i = 0; i < 100; ++i) {
        if (Answers(FAddress, port)) {
            return;
        }
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error(std::string(what) + " exited at start");
        }
    }
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
    throw std::runtime_error(std::string(what) + " did not answer on " + FAddress);
}

TRealNameServer::~TRealNameServer() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    if (!FFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }
}

TRealNameServer::TRealNameServer(const std::string& address, const TZones& zones)
    : FAddress(address) {
    if (::access("/usr/sbin/nsd", X_OK) != 0) {
        throw std::runtime_error("nsd is not installed (Debian package nsd)");
    }
    // mkdtemp replaces the X's in place, so afterwards folder holds the new directory's name.
    char folder[] = "/tmp/tarnelo-nsd-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    FFolder = folder;
    std::ofstream conf(FFolder + "/nsd.conf");
    conf << "server:\n  ip-address: " << address << "\n  port: 53\n  username: \"\"\n"
         << "  chroot: \"\"\n  zonesdir: \"" << FFolder << "\"\n  database: \"\"\n"
         << "  pidfile: \"\"\n  xfrdfile: \"" << FFolder << "/xfrd.state\"\n"
         << "  zonelistfile: \"" << FFolder << "/zone.list\"\n  server-count: 1\n"
         << "  verbosity: 0\n  logfile: \"" << FFolder << "/log\"\n"
         << "remote-control:\n  control-enable: no\n";
    for (const auto& [zone, text] : zones) {
        // The root zone is "." and its origin the same.
        const std::string origin = zone == "." ? "." : zone + ".";
        // The root zone's file is root.zone rather than a name starting with a dot. The zone
        // clause below repeats the same choice, so the two must change together.
        std::ofstream(FFolder + "/" + (zone == "." ? "root" : zone) + ".zone")
            << "$ORIGIN " << origin << "\n$TTL 300\n"
            << text;
        conf << "zone:\n  name: \"" << zone << "\"\n  zonefile: " << (zone == "." ? "root" : zone)
             << ".zone\n";
    }
    // Closing flushes nsd.conf before NSD starts and reads it.
    conf.close();
    std::vector<std::string> args = {"/usr/sbin/nsd", "-d", "-c", FFolder + "/nsd.conf"};
    Launch(args, 53, "nsd");
}
