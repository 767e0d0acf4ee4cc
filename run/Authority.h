#pragma once

#include "Batch.h"
#include "Exchange.h"
#include "Judge.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Finding a zone's authoritative servers: the NS set of the domain or of the nearest enclosing
// zone, following referrals down the delegation when the server asked is a parent or the root.

struct TAuthServer {
    std::string Name;     // as shown (the tool's code page)
    std::string NameWire; // as the server sent it
    bool HasAddress = false;
    TEndpoint Address;
};

// An address that was found for a server but is never asked.
struct TSkippedAddress {
    std::string Name; // as shown
    TEndpoint Address;
};

// A referral's server with more addresses than the walk takes of one name: Given in all, the
// first Asked of them asked.
struct TCappedName {
    std::string Name; // as shown
    size_t Given = 0;
    size_t Asked = 0;
};

struct TAuthority {
    std::string Zone;     // as shown; "." for the root
    std::string ZoneWire; // the zone's name in wire form
    // At most 20 names, in name order, then address order; each address once.
    std::vector<TAuthServer> Servers;
    std::vector<TSkippedAddress> Skipped;
    std::vector<TCappedName> Capped;
    TDelegationFacts Delegation;
    TAuthorityProblem Problem; // why none were found
};

// Whether a name (wire form) lies in a zone (wire form): the zone's own name or one below it.
bool IsInZone(std::string_view zoneWire, std::string_view nameWire);

// An unspecified, multicast or broadcast address: no query ever goes there.
bool IsNeverAsked(const TEndpoint& endpoint);

// Whether an authoritative server's reply shows it does not serve the zone: an answer or
// NXDOMAIN without authority; with refusalIsLame, also a REFUSED or NOTAUTH. A refusal of the
// zone's own name says so outright; one of a mail question keeps its RCODE.
bool IsLame(const TExchangeResult& result, bool refusalIsLame);

// One walk from one server to the NS set of a domain (wire form), as steps without I/O like the
// SPF walk: Next() gives what to ask, all at once, and Answer() takes each outcome; the walk is
// over when Next() asks nothing. Referrals are followed down the delegation from the root or a
// parent, at most 16 steps; of each name of a referral at most 4 addresses are taken, in the
// order given, and asked at once, the names in turn.
class TNsWalk {
public:
    TNsWalk(std::string domainWire, TTarget start);
    TBatch Next();
    void Answer(size_t n, TExchangeOutcome&& outcome);
    // Once over: whether the NS set was found; else the authority's Problem says why not.
    bool Found() const { return FOk; }
    // When a resolver gave the NS set, the walk takes a detour to the parent zone's servers for
    // their referral, and falls back to the resolver's set when that leads nowhere; the driver
    // may end the detour early (its questions still out are dropped).
    bool OnDetour() const { return FOnDetour; }
    void LeaveDetour();
    TAuthority& Authority() { return FAuthority; }

private:
    // Asking for the NS set of a name, the addresses of a referral's servers, or those of the
    // NS set found; or, on the detour, finding the parent zone's servers with a walk of its own.
    enum class TStage { Ns, Referral, Servers, Parent, Over };
    TBatch Questions();
    void Take();
    void TakeReply(const TReply& reply);
    void TakeReferral();
    void TakeServers();
    void CollectAddresses();
    void CompareGlue();
    void NoteDelegation();
    void FoundNs();
    void TakeParentWalk();
    void Fail(TAuthorityProblem problem);

    std::string FDomain;
    TTarget FStart;
    TStage FStage = TStage::Ns;
    int FStep = 0;
    size_t FTry = 0; // which of the servers is asked for the NS set
    std::string FQname;
    // The servers asked for the NS set: per name, the addresses asked at once.
    std::vector<std::vector<TEndpoint>> FServers;
    bool FRecursion = true;
    TEndpoint FAnswered; // the server whose reply the walk took last
    size_t FCut = 0;     // labels of the deepest zone a referral led to
    std::string FReferral;
    // The zone above the last referral, the names it gave and their glue, by folded name.
    std::string FParentZone;
    std::vector<std::string> FParentNames;
    std::map<std::string, std::vector<TEndpoint>> FParentGlue;
    std::map<std::string, std::vector<TEndpoint>> FGlue;
    std::vector<std::string> FNames; // of the referral, or of the NS set
    // Per name, the addresses found; which name each question of the stage asks about.
    std::vector<std::vector<TEndpoint>> FFound;
    std::vector<size_t> FOwner;
    std::vector<bool> FCompare; // a question whose answer is held against the parent's glue
    std::vector<TExchangeOutcome> FOutcomes;
    bool FWaiting = false;
    bool FOk = false;
    // The detour: the walk to the parent zone's servers, whether this walk is such a one (which
    // takes no detour and at most 4 names), and what to fall back to.
    std::unique_ptr<TNsWalk> FParentWalk;
    bool FParentRoute = false;
    bool FDetoured = false;
    bool FOnDetour = false;
    std::string FDetourZone;
    std::vector<std::string> FResolverNames;
    TAuthority FAuthority;
};

// Tries each of vias (the servers the walk starts at) in turn until one leads to the NS set of
// the domain (in wire form); every step within timeoutMs, each datagram sent up to tries times,
// and all of them within 16 steps' time: a server cannot make the walk cost more. Under
// checkingDisabled every query sets CD: a zone bogus at a validating resolver is still found.
TAuthority FindAuthority(const std::string& domainWire, const std::vector<TTarget>& vias,
                         int timeoutMs, int tries = 1, bool checkingDisabled = false);
