/*
 * Builds a signed test DNS tree on one knotd. It writes each zone's file and a config with one
 * policy for each algorithm and NSEC3 choice, plus a short-lived policy, then starts the server.
 * Through knotc and keymgr it copies each child's DS into its parent and freezes the "short"
 * zones. It then writes the root's DS as a trust anchor in two formats, and root hints naming the
 * server, which StartTreeResolver hands to an Unbound. RollKsk replaces a zone's KSK and its
 * parent's DS; Relay sends one UDP query and returns the reply.
 */
#include "SignedTree.h"

#include "Spawn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The root's file becomes root.zone rather than "..zone".
std::string FileName(const std::string& zone) {
    return zone == "." ? "root" : zone;
}

std::string Config(const std::string& folder, const std::string& address,
                   const std::vector<TTreeZone>& zones) {
    std::ostringstream c;
    c << "server:\n    listen: " << address << "@53\n    rundir: " << folder << "\n"
      << "database:\n    storage: " << folder << "\n"
      << "log:\n  - target: " << folder << "/log\n    any: info\n"
      << "template:\n  - id: default\n    storage: " << folder << "\n"
      << "policy:\n";
    // Six policies, with ids such as "rsasha256-nsec3"; a zone's Algorithm, with "-nsec3" added
    // when Nsec3 is set, must name one of them or "short".
    for (const char* algorithm : {"ecdsap256sha256", "rsasha256", "ed25519"}) {
        for (const bool nsec3 : {false, true}) {
            c << "  - id: " << algorithm << (nsec3 ? "-nsec3" : "")
              << "\n    algorithm: " << algorithm << "\n"
              << (std::string(algorithm) == "rsasha256" ? "    ksk-size: 1024\n    zsk-size: 1024\n"
                                                        : "")
              << "    rrsig-lifetime: 30d\n    rrsig-refresh: 1d\n"
              << (nsec3 ? "    nsec3: on\n    nsec3-iterations: 0\n" : "");
        }
    }
    // Signatures of a few seconds, for a zone frozen once signed: they run out while it serves.
    c << "  - id: short\n    algorithm: ecdsap256sha256\n    rrsig-lifetime: 4s\n"
      << "    rrsig-refresh: 2s\n    rrsig-pre-refresh: 0s\n    propagation-delay: 0\n";
    c << "zone:\n";
    for (const TTreeZone& z : zones) {
        c << "  - domain: \"" << z.Name << "\"\n    file: " << FileName(z.Name) << ".zone\n";
        // An empty Algorithm writes no signing lines, so Knot serves that zone unsigned.
        if (!z.Algorithm.empty()) {
            c << "    dnssec-signing: on\n    dnssec-policy: " << z.Algorithm
              << (z.Nsec3 ? "-nsec3" : "") << "\n";
        }
    }
    return c.str();
}

// Names carry no trailing dot: "a.test" gives "test", and "test" gives the root ".".
std::string ParentOf(const std::string& zone) {
    const size_t dot = zone.find('.');
    return dot == std::string::npos ? "." : zone.substr(dot + 1);
}

// "a.test" gives "a", the owner name relative to the parent's origin that zone-set expects.
std::string FirstLabel(const std::string& zone) {
    return zone.substr(0, zone.find('.'));
}

} // namespace

TSignedTree::TSignedTree(const std::string& address, const std::vector<TTreeZone>& zones) {
    std::string pattern = "/tmp/tarnelo-tree-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    FFolder = pattern;
    // The destructor does not run when the constructor throws, so knotd is stopped and the folder
    // removed here.
    try {
        Start(address, zones);
    } catch (...) {
        // A tree that did not come up leaves nothing behind.
        FProcess.reset();
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
        throw;
    }
}

void TSignedTree::Start(const std::string& address, const std::vector<TTreeZone>& zones) {
    for (const TTreeZone& z : zones) {
        // Every name but the root gets a trailing dot in $ORIGIN; "short" zones get TTL 1 so that
        // cached answers lapse with their signatures.
        Write(FFolder + "/" + FileName(z.Name) + ".zone",
              "$ORIGIN " + (z.Name == "." ? std::string(".") : z.Name + ".") +
                  (z.Algorithm == "short" ? "\n$TTL 1\n" : "\n$TTL 300\n") + z.Records);
    }
    Write(FFolder + "/knot.conf", Config(FFolder, address, zones));
    FProcess = std::make_unique<TPeerProcess>(
        std::vector<std::string>{"knotd", "-c", FFolder + "/knot.conf"}, address, 53);
    // Children's DS records go to their parents, deepest first, so each parent is signed with
    // them before its own DS is taken.
    for (auto z = zones.rbegin(); z != zones.rend(); ++z) {
        // The root has no parent, and an unsigned zone or an empty Ds means an unsigned
        // delegation, so no DS is set.
        if (z->Name == "." || z->Algorithm.empty() || z->Ds.empty()) {
            continue;
        }
        // Ds fetches the DS of the zone's KSK or ZSK, as its Ds field asks; only the tag,
        // algorithm, digest type and digest are passed on.
        std::istringstream line(Ds(z->Name, z->Ds));
        std::string owner, type, tag, algorithm, digestType, digest;
        line >> owner >> type >> tag >> algorithm >> digestType >> digest;
        const std::string parent = ParentOf(z->Name);
        Control({"zone-begin", parent});
        // The DS goes in at the child's first label with the zone's DsTtl.
        Control({"zone-set", parent, FirstLabel(z->Name), z->DsTtl, "DS", tag, algorithm,
                 digestType, digest});
        Control({"zone-commit", parent});
    }
    // Freezing comes after all DS changes, so Knot stops re-signing these zones and their 4 s
    // signatures run out while they are served.
    for (const TTreeZone& z : zones) {
        if (z.Algorithm == "short") {
            Control({"zone-freeze", z.Name});
        }
    }
    // Taken after the freezes, so SignedAt plus 4 s is no earlier than the real expiry.
    FSignedAt = std::chrono::steady_clock::now();
    FRootDs = Ds(".", "ksk");
    Write(AnchorFile(), FRootDs + "\n");
    std::istringstream line(FRootDs);
    std::string owner, type, tag, algorithm, digestType, digest;
    line >> owner >> type >> tag >> algorithm >> digestType >> digest;
    // The same root DS, rewritten in delv's static-ds syntax.
    Write(DelvAnchorFile(), "trust-anchors {\n  \".\" static-ds " + tag + " " + algorithm + " " +
                                digestType + " \"" + digest + "\";\n};\n");
    // A single NS for the root, pointing at this server's address.
    Write(HintsFile(), ". 3600 NS ns.root.\nns.root. 3600 A " + address + "\n");
}

TSignedTree::~TSignedTree() {
    FProcess.reset();
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
}

// Any nonzero exit throws, carrying knotc's output.
void TSignedTree::Control(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"knotc", "-c", FFolder + "/knot.conf"};
    all.insert(all.end(), args.begin(), args.end());
    int status = 0;
    const std::string out = CaptureOutput(all, &status);
    if (status != 0) {
        throw std::runtime_error("knotc " + args[0] + " failed: " + out);
    }
}

std::string TSignedTree::Ds(const std::string& zone, const std::string& kind) const {
    // Knot answers before it has made a zone's keys: a second or so at most.
    for (int i = 0; i < 200; ++i) {
        const std::string list =
            CaptureOutput({"keymgr", "-c", FFolder + "/knot.conf", zone, "list"});
        std::istringstream lines(list);
        for (std::string l; std::getline(lines, l);) {
            // "ID TAG KSK|ZSK ALGORITHM timers…"
            std::istringstream fields(l);
            std::string id, tag, role;
            fields >> id >> tag >> role;
            // Any kind other than "ksk" selects a ZSK.
            if (role != (kind == "ksk" ? "KSK" : "ZSK")) {
                continue;
            }
            const std::string ds =
                CaptureOutput({"keymgr", "-c", FFolder + "/knot.conf", zone, "ds", id});
            std::istringstream dsLines(ds);
            for (std::string d; std::getline(dsLines, d);) {
                std::istringstream f(d);
                std::string owner, type, dsTag, algorithm, digestType;
                f >> owner >> type >> dsTag >> algorithm >> digestType;
                // Only the SHA-256 digest (type 2) is taken; the whole line is returned, and
                // callers split it into fields.
                if (type == "DS" && digestType == "2") {
                    return d;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("no " + kind + " DS for " + zone);
}

void TSignedTree::RollKsk(const std::string& zone, const std::string& dsTtl) const {
    const std::string conf = FFolder + "/knot.conf";
    std::istringstream lines(CaptureOutput({"keymgr", "-c", conf, zone, "list"}));
    std::string old;
    for (std::string l; std::getline(lines, l);) {
        std::istringstream fields(l);
        std::string id, tag, role;
        fields >> id >> tag >> role;
        // The last KSK in the list wins.
        old = role == "KSK" ? id : old;
    }
    int status = 0;
    CaptureOutput(
        {"keymgr", "-c", conf, zone, "generate", "algorithm=ecdsap256sha256", "ksk=yes", "zsk=no"},
        &status);
    // Both the new key and an old one to delete are required.
    if (status != 0 || old.empty()) {
        throw std::runtime_error("no new KSK for " + zone);
    }
    // The delete's status is not checked.
    CaptureOutput({"keymgr", "-c", conf, zone, "delete", old}, &status);
    // Re-signs now, so that the DNSKEY set carries the new KSK's signature.
    Control({"zone-sign", zone});
    // Once the old key is deleted, the first KSK listed is the new one.
    std::istringstream line(Ds(zone, "ksk"));
    std::string owner, type, tag, algorithm, digestType, digest;
    line >> owner >> type >> tag >> algorithm >> digestType >> digest;
    const std::string parent = ParentOf(zone);
    Control({"zone-begin", parent});
    // Removes every DS at that label, so the parent names only the new key.
    Control({"zone-unset", parent, FirstLabel(zone), "DS"});
    Control(
        {"zone-set", parent, FirstLabel(zone), dsTtl, "DS", tag, algorithm, digestType, digest});
    Control({"zone-commit", parent});
}

std::unique_ptr<TPeerProcess> StartTreeResolver(const std::string& address,
                                                const TSignedTree& tree) {
    std::string pattern = "/tmp/tarnelo-resolver-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    const std::string folder = pattern;
    std::ostringstream c;
    // The tree runs on loopback, hence do-not-query-localhost: no; "test." is one of Unbound's
    // default local zones, so nodefault lets it be resolved through the tree.
    c << "server:\n  interface: " << address << "@53\n  do-daemonize: no\n  username: \"\"\n"
      << "  chroot: \"\"\n  directory: \"" << folder << "\"\n  pidfile: \"\"\n"
      << "  use-syslog: no\n  logfile: \"" << folder << "/log\"\n  verbosity: 1\n"
      << "  num-threads: 1\n  access-control: 127.0.0.0/8 allow\n"
      << "  do-not-query-localhost: no\n  local-zone: \"test.\" nodefault\n"
      << "  module-config: \"validator iterator\"\n  root-hints: \"" << tree.HintsFile()
      << "\"\n  trust-anchor-file: \"" << tree.AnchorFile() << "\"\n";
    Write(folder + "/unbound.conf", c.str());
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{"unbound", "-d", "-c", folder + "/unbound.conf"}, address, 53,
        folder);
}

std::string Relay(const std::string& server, const std::string& query) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::string reply;
    // Waits one second; a time-out, or a failed receive, leaves the reply empty.
    if (::poll(&p, 1, 1000) == 1) {
        // 65536 bytes hold any UDP datagram.
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.assign(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}
