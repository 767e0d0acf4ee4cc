#pragma once

// A signed tree of test zones on one Knot server, from a test root down, with the DS records
// put in each parent once Knot has made the children's keys; and an Unbound that validates with
// the tree's own trust anchor. Keys are short (ECDSA P-256, RSA of 1024 bits) so that the whole
// tree is signed within a second or two.

#include "SecureServers.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct TTreeZone {
    std::string Name;    // "." for the root
    std::string Records; // after $ORIGIN and $TTL 300
    // "ecdsap256sha256", "rsasha256", "ed25519"; "short": ECDSA with signatures of 4 s, the
    // zone frozen once signed (its TTL 1 s); empty: served unsigned.
    std::string Algorithm = "ecdsap256sha256";
    bool Nsec3 = false;
    // The DS put in the parent: "ksk" (the zone's own), "zsk" (a key that does not sign the
    // key set), "" (none: an unsigned delegation).
    std::string Ds = "ksk";
    std::string DsTtl = "300";
};

class TSignedTree {
public:
    // zones: parents before children; each child's delegation is in its parent's records.
    TSignedTree(const std::string& address, const std::vector<TTreeZone>& zones);
    TSignedTree(const TSignedTree&) = delete;
    TSignedTree& operator=(const TSignedTree&) = delete;
    ~TSignedTree();

    // The root's DS as a trust anchor line, and a file that holds it.
    const std::string& RootDs() const { return FRootDs; }
    std::string AnchorFile() const { return FFolder + "/root.anchor"; }
    // The same anchor as delv reads it.
    std::string DelvAnchorFile() const { return FFolder + "/root.delv"; }
    // knotc against the running server, one command of a zone transaction: "zone-set", …
    void Control(const std::vector<std::string>& args) const;
    // A zone's DS line for its key of the given kind ("ksk" or "zsk").
    std::string Ds(const std::string& zone, const std::string& kind) const;
    // A KSK rollover done at once: a new KSK signs the key set, the old one is removed, and the
    // parent's DS names the new one (with the TTL given).
    void RollKsk(const std::string& zone, const std::string& dsTtl) const;
    // When the "short" zones were signed and frozen: their signatures run out 4 s later.
    std::chrono::steady_clock::time_point SignedAt() const { return FSignedAt; }
    // Root hints that name the server, for a resolver.
    std::string HintsFile() const { return FFolder + "/root.hints"; }

private:
    void Start(const std::string& address, const std::vector<TTreeZone>& zones);

    std::string FFolder;
    std::string FRootDs;
    std::chrono::steady_clock::time_point FSignedAt;
    std::unique_ptr<TPeerProcess> FProcess;
};

// Unbound on address:53 that iterates from the tree's root and validates with its anchor.
std::unique_ptr<TPeerProcess> StartTreeResolver(const std::string& address,
                                                const TSignedTree& tree);

// A DNS exchange over UDP with server:53, for scripted resolvers that relay; empty on time-out.
std::string Relay(const std::string& server, const std::string& query);
