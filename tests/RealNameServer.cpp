#include "RealNameServer.h"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

// True once something answers a DNS query on address:53.
bool Answers(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = ::inet_addr(address.c_str());
    // A query for "." type A; any reply will do.
    const char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{fd, POLLIN, 0};
    const bool ok = ::poll(&pfd, 1, 100) == 1;
    ::close(fd);
    return ok;
}

} // namespace

std::string TRealNameServer::Executable() {
    for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

TRealNameServer::TRealNameServer(const std::string& address,
                                 const std::vector<std::string>& extraArgs)
    : FAddress(address) {
    const std::string exe = Executable();
    if (exe.empty()) {
        throw std::runtime_error("dnsmasq is not installed (Debian package dnsmasq-base)");
    }
    std::vector<std::string> args = {exe,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--listen-address=" + address,
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-facility=/dev/null"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid < 0) {
        throw std::runtime_error("fork");
    }
    if (FPid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        if (Answers(address)) {
            return;
        }
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error("dnsmasq exited at start");
        }
    }
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
    throw std::runtime_error("dnsmasq did not answer on " + address);
}

TRealNameServer::~TRealNameServer() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
}
