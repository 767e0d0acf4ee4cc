#pragma once

// The peers of DNS over TLS and HTTPS and of DNSSEC, started by the tests on loopback: a test
// CA and its certificates (certtool), Unbound serving DoT and DoH or validating, Knot signing
// a zone, and a few scripted peers (tls_peers.py) that misbehave on purpose or count
// connections.

#include "RealNameServer.h"

#include <memory>
#include <string>
#include <vector>

// A test CA and certificates made by certtool in a folder of their own.
class TTestCertificates {
public:
    TTestCertificates();
    TTestCertificates(const TTestCertificates&) = delete;
    TTestCertificates& operator=(const TTestCertificates&) = delete;
    ~TTestCertificates();
    // The CA the tests trust (--tls-ca).
    std::string Ca() const { return FFolder + "/ca.pem"; }
    // A certificate and key by kind: "good" (dns.test and the good servers' addresses),
    // "other" (elsewhere.test only), "expired" (dns.test, ran out on 2020-02-01), "untrusted"
    // (dns.test, from a CA no one trusts), "policy" (mta-sts.ROW.policy.test of the mail
    // tests' rows), "policy-untrusted" (the same names, from the CA no one trusts).
    std::string Cert(const std::string& kind) const { return FFolder + "/" + kind + ".pem"; }
    std::string Key(const std::string& kind) const { return FFolder + "/" + kind + ".key"; }

private:
    std::string FFolder;
};

// A process the tests start and end by its PID, ready once address:port takes a TCP
// connection (or answers a DNS query on UDP when port is 53).
class TPeerProcess {
public:
    TPeerProcess(std::vector<std::string> args, const std::string& address, uint16_t port,
                 std::string folder = {});
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;
    ~TPeerProcess();

private:
    pid_t FPid = -1;
    std::string FFolder;
};

// Unbound on address: port 53, DoT on 853 and DoH on 443 (path /dns-query) with the given
// certificate, answering from config's own lines (local-data, stub zones, trust anchors).
std::unique_ptr<TPeerProcess> StartUnbound(const std::string& address, const std::string& cert,
                                           const std::string& key, const std::string& config,
                                           bool validating = false);

// Knot on address serving each zone (name, then records after $ORIGIN and $TTL), signed
// automatically with ECDSA P-256 and signatures that last lifetime (knot's units: "3d").
class TSigningServer {
public:
    TSigningServer(const std::string& address, const std::vector<std::string>& zones,
                   const std::vector<std::string>& records, const std::string& lifetime);
    TSigningServer(const TSigningServer&) = delete;
    TSigningServer& operator=(const TSigningServer&) = delete;
    ~TSigningServer();
    // The zone's DS record as a trust anchor line: "zone. DS 1234 13 2 ABCD…".
    std::string Ds(const std::string& zone) const;

private:
    std::string FFolder;
    std::unique_ptr<TPeerProcess> FProcess;
};

// The scripted peers: "doh" (HTTPS on 443 at address: /dns-query relays to upstream's port 53,
// /slow as /dns-query but 300 ms late,
// /status/N answers N, /html is text/html, /junk is no DNS message, /big too long,
// /redirect moves),
// "dot" (DNS over TLS on 853, relaying to upstream), "stall" (takes TLS connections and never
// speaks), "policy" (MTA-STS policies on 443, see tls_peers.py). Each new connection adds a line
// to countFile. certKind: the certificate it shows (TTestCertificates::Cert).
std::unique_ptr<TPeerProcess> StartScriptedPeer(const std::string& mode, const std::string& address,
                                                const TTestCertificates& certs,
                                                const std::string& upstream,
                                                const std::string& countFile,
                                                const std::string& certKind = "good");

// Lines in a file: how many connections a scripted peer took.
size_t LinesIn(const std::string& file);
