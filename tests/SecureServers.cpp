/*
 * Starts and stops the external programs that the TLS, HTTPS and DNSSEC tests talk to.
 * TTestCertificates runs certtool to make two CAs and six signed certificates in a temporary
 * folder. TPeerProcess spawns a command, waits until it answers on its address, and owns the PID
 * and optionally a folder. StartUnbound, TSigningServer and StartScriptedPeer each write a
 * configuration or command line and hand it to TPeerProcess. Run and Output wrap Spawn for
 * one-shot commands, and the destructors stop processes before deleting their folders.
 */
#include "SecureServers.h"

#include "Spawn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TARNELO_TESTS_SOURCE
// Without a definition from the build, tls_peers.py is looked for relative to the current
// directory.
#define TARNELO_TESTS_SOURCE "."
#endif

namespace {

std::string NewFolder(const char* prefix) {
    // mkdtemp fills in the X's inside pattern's buffer, so each call returns a newly created
    // directory.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    return pattern;
}

// Runs a command to its end; its output goes to log.
void Run(const std::vector<std::string>& args, const std::string& log) {
    // Opening in append mode lets every certtool run of one TTestCertificates share a single log,
    // so the error names a file that also holds the earlier runs' output.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t child = Spawn(args, fd, fd);
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A command killed by a signal counts as failed, as does a nonzero exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " failed; see " + log);
    }
}

// Runs a command to its end and gives its standard output.
std::string Output(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // After spawning, the parent must close its own write end, or the read loop below would never
    // see end of file.
    const pid_t child = Spawn(args, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string out;
    char chunk[4096];
    // Reads until the child closes its output. The exit status is reaped but ignored, so a failing
    // command still yields whatever it printed.
    for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return out;
}

// True only when a TCP connect to address:port succeeds at this moment; a refused connect gives
// false.
bool Accepts(const std::string& address, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return ok;
}

// Sends a one-question query to port 53 and takes any reply within 100 ms as a sign the server is
// up.
bool AnswersDns(const std::string& address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    pollfd p{fd, POLLIN, 0};
    const bool ok = ::poll(&p, 1, 100) == 1;
    ::close(fd);
    return ok;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

} // namespace

// The two CAs are made first, because every certificate below loads the key and certificate of ca
// or rogue-ca. Any failing certtool run throws from Run, naming certtool.log.
TTestCertificates::TTestCertificates() : FFolder(NewFolder("tarnelo-certs")) {
    const std::string log = FFolder + "/certtool.log";
    // Writes name.key; tmpl writes name.tmpl and returns its path for --template.
    const auto key = [&](const std::string& name) {
        Run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile",
             FFolder + "/" + name + ".key"},
            log);
    };
    const auto tmpl = [&](const std::string& name, const std::string& text) {
        WriteFile(FFolder + "/" + name + ".tmpl", text);
        return FFolder + "/" + name + ".tmpl";
    };
    for (const char* ca : {"ca", "rogue-ca"}) {
        key(ca);
        Run({"certtool", "--generate-self-signed", "--load-privkey", FFolder + "/" + ca + ".key",
             "--template",
             tmpl(ca, std::string("cn = \"Tarnelo ") + ca +
                          "\"\nca\ncert_signing_key\nexpiration_days = 3650\n"),
             "--outfile", FFolder + "/" + ca + ".pem"},
            log);
    }
    const std::string server = "tls_www_server\n";
    // Covers dns.test and three loopback addresses, so the certificate matches peers reached
    // either by name or by IP.
    const std::string good = "cn = \"dns.test\"\ndns_name = \"dns.test\"\n"
                             "ip_address = \"127.0.0.191\"\nip_address = \"127.0.0.195\"\n"
                             "ip_address = \"127.0.0.196\"\nexpiration_days = 365\n";
    // The MTA-STS policy hosts of the mail tests' domains.
    std::string policy = "cn = \"mta-sts.policy.test\"\nexpiration_days = 365\n"
                         "dns_name = \"mta-sts.shop.test\"\n";
    // One policy certificate carries a name for each mail row: nine rows plus mta-sts.shop.test,
    // ten names in all.
    for (const char* row : {"covered", "leftout", "testing", "broken", "missing", "html",
                            "redirect", "big", "untrusted"}) {
        policy += std::string("dns_name = \"mta-sts.") + row + ".policy.test\"\n";
    }
    // Each kind is signed by the CA named in Ca. untrusted and policy-untrusted use rogue-ca, so
    // they carry the same names as good and policy but do not chain to ca.pem. expired has a
    // validity period wholly in the past and an address of its own.
    const struct {
        const char* Kind;
        std::string Template;
        const char* Ca;
    } kinds[] = {
        {"good", good + server, "ca"},
        {"other",
         "cn = \"elsewhere.test\"\ndns_name = \"elsewhere.test\"\nexpiration_days = 365\n" + server,
         "ca"},
        {"expired",
         "cn = \"dns.test\"\ndns_name = \"dns.test\"\nip_address = \"127.0.0.193\"\n"
         "activation_date = \"2019-02-01 00:00:00\"\nexpiration_date = \"2020-02-01 00:00:00\"\n" +
             server,
         "ca"},
        {"untrusted", good + server, "rogue-ca"},
        {"policy", policy + server, "ca"},
        {"policy-untrusted", policy + server, "rogue-ca"},
    };
    for (const auto& k : kinds) {
        key(k.Kind);
        Run({"certtool", "--generate-certificate", "--load-privkey",
             FFolder + "/" + k.Kind + ".key", "--load-ca-certificate",
             FFolder + "/" + k.Ca + ".pem", "--load-ca-privkey", FFolder + "/" + k.Ca + ".key",
             "--template", tmpl(k.Kind, k.Template), "--outfile", FFolder + "/" + k.Kind + ".pem"},
            log);
    }
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TTestCertificates::~TTestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
}

// Probes up to 200 times with 25 ms sleeps between tries. Port 53 is probed with a DNS query over
// UDP, any other port with a TCP connect.
TPeerProcess::TPeerProcess(std::vector<std::string> args, const std::string& address, uint16_t port,
                           std::string folder)
    : FFolder(std::move(folder)) {
    FPid = Spawn(args);
    for (int i = 0; i < 200; ++i) {
        if (port == 53 ? AnswersDns(address) : Accepts(address, port)) {
            return;
        }
        int status = 0;
        // A child that exits before it answers is reaped and reported as exited at start.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            throw std::runtime_error(args[0] + " exited at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    // A throwing constructor runs no destructor, so the child is killed and reaped here before the
    // error is thrown.
    FPid = -1;
    throw std::runtime_error(args[0] + " did not come up on " + address);
}

// The process is stopped and reaped before its folder is removed.
TPeerProcess::~TPeerProcess() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    if (!FFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }
}

std::unique_ptr<TPeerProcess> StartUnbound(const std::string& address, const std::string& cert,
                                           const std::string& key, const std::string& config,
                                           bool validating) {
    // The folder is passed to TPeerProcess, so it is removed together with the process.
    const std::string folder = NewFolder("tarnelo-unbound");
    std::ostringstream c;
    // One address serves plain DNS on 53, DoT on 853 and DoH on 443, and do-daemonize: no keeps
    // the spawned PID the server's own. local-zone test. nodefault lifts Unbound's built-in
    // refusal of the test. zone. config is appended last, so its lines continue the server clause
    // unless they open another.
    c << "server:\n  interface: " << address << "@53\n  interface: " << address
      << "@853\n  interface: " << address << "@443\n  tls-port: 853\n  https-port: 443\n"
      << "  http-endpoint: \"/dns-query\"\n  tls-service-key: \"" << key
      << "\"\n  tls-service-pem: \"" << cert << "\"\n  do-daemonize: no\n  username: \"\"\n"
      << "  chroot: \"\"\n  directory: \"" << folder << "\"\n  pidfile: \"\"\n"
      << "  use-syslog: no\n  logfile: \"" << folder << "/log\"\n  verbosity: 1\n"
      << "  num-threads: 1\n  access-control: 127.0.0.0/8 allow\n"
      << "  do-not-query-localhost: no\n  local-zone: \"test.\" nodefault\n"
      << "  module-config: \"" << (validating ? "validator iterator" : "iterator") << "\"\n"
      << config;
    WriteFile(folder + "/unbound.conf", c.str());
    // Readiness is checked by a DNS query on port 53, not on the TLS ports.
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{"unbound", "-d", "-c", folder + "/unbound.conf"}, address, 53,
        folder);
}

// zones and records are paired by index, so records needs an entry for each zone.
TSigningServer::TSigningServer(const std::string& address, const std::vector<std::string>& zones,
                               const std::vector<std::string>& records, const std::string& lifetime)
    : FFolder(NewFolder("tarnelo-knot")) {
    std::ostringstream c;
    // Every zone uses the one policy tests: ECDSA P-256, signatures lasting lifetime, and
    // rrsig-refresh set to one day.
    c << "server:\n    listen: " << address << "@53\n    rundir: " << FFolder << "\n"
      << "database:\n    storage: " << FFolder << "\n"
      << "log:\n  - target: " << FFolder << "/log\n    any: info\n"
      << "policy:\n  - id: tests\n    algorithm: ecdsap256sha256\n    rrsig-lifetime: " << lifetime
      << "\n    rrsig-refresh: 1d\n"
      << "zone:\n";
    for (size_t i = 0; i < zones.size(); ++i) {
        WriteFile(FFolder + "/" + zones[i] + ".zone",
                  "$ORIGIN " + zones[i] + ".\n$TTL 300\n" + records[i]);
        c << "  - domain: " << zones[i] << "\n    storage: " << FFolder
          << "\n    file: " << zones[i]
          << ".zone\n    dnssec-signing: on\n    dnssec-policy: tests\n";
    }
    WriteFile(FFolder + "/knot.conf", c.str());
    // knotd gets no folder here; the destructor removes FFolder itself.
    FProcess = std::make_unique<TPeerProcess>(
        std::vector<std::string>{"knotd", "-c", FFolder + "/knot.conf"}, address, 53);
}

TSigningServer::~TSigningServer() {
    // knotd is stopped first, since its database, keys and zone files all live in FFolder.
    FProcess.reset();
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
}

// Asks keymgr for the zone's DS lines up to 200 times, 25 ms apart. It returns the first line
// containing both " DS " and " 13 2 ", and when none appears it throws with keymgr's last output.
std::string TSigningServer::Ds(const std::string& zone) const {
    // The SHA-256 digest's line. Knot answers before it has made the zone's keys: a few
    // seconds at most.
    std::string all;
    for (int i = 0; i < 200; ++i) {
        all = Output({"keymgr", "-c", FFolder + "/knot.conf", zone, "ds"});
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" DS ") != std::string::npos &&
                line.find(" 13 2 ") != std::string::npos) {
                return line;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("no DS for " + zone + ": " + all);
}

std::unique_ptr<TPeerProcess> StartScriptedPeer(const std::string& mode, const std::string& address,
                                                const TTestCertificates& certs,
                                                const std::string& upstream,
                                                const std::string& countFile,
                                                const std::string& certKind) {
    // doh and policy peers listen on 443 and the others on 853. Either way readiness is a TCP
    // connect, since the port is never 53.
    const uint16_t port = mode == "doh" || mode == "policy" ? 443 : 853;
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{"python3", std::string(TARNELO_TESTS_SOURCE) + "/tls_peers.py",
                                 mode, address, std::to_string(port), certs.Cert(certKind),
                                 certs.Key(certKind), upstream, countFile},
        address, port);
}

// A missing file counts as zero lines, the same as an empty one.
size_t LinesIn(const std::string& file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
    }
    return n;
}
