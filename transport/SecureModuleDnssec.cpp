// DNSSEC's cryptography, canonical form, DS digests, NSEC3 hashes and denial checks, all through
// libldns over the wire bytes the exchange holds. Which RRset is checked with which keys, and what
// a result means for the chain, is decided by the caller.

#include "SecureModuleParts.h"

#include <ldns/ldns.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// The caps of a validator that is not to be made to try every key against every signature.
constexpr int MaxKeysPerTag = 8;
// More RRSIGs than this over one RRset, or more than MaxKeysPerTag DNSKEYs sharing one key tag,
// ends CheckRrset with TarneloDnssecTooMany before any signature is tried.
constexpr unsigned MaxSignatures = 16;
// Validators treat NSEC3 with more iterations than this as unsigned.
constexpr uint16_t MaxNsec3Iterations = 150;

// Deleters for the unique_ptr aliases below. Each calls the libldns free that fits how its object
// is held; deep frees also release the records or data held inside.
struct TPktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// A list that owns its records, such as the ones ParseList pushes; deep-freeing releases those
// records along with the list.
struct TListFree {
    void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
// A list that holds records owned by another list.
struct TShallowFree {
    // ldns_rr_list_free releases only the array, so the records must stay alive in the list that
    // owns them for as long as this one is used.
    void operator()(ldns_rr_list* l) const { ldns_rr_list_free(l); }
};
struct TRdfFree {
    void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
// Frees the record with its owner and rdata; Denial's query holds a clone of the name, so freeing
// it leaves the name intact.
struct TRrFree {
    void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using TPkt = std::unique_ptr<ldns_pkt, TPktFree>;
using TList = std::unique_ptr<ldns_rr_list, TListFree>;
using TShallow = std::unique_ptr<ldns_rr_list, TShallowFree>;
using TRdf = std::unique_ptr<ldns_rdf, TRdfFree>;
using TRr = std::unique_ptr<ldns_rr, TRrFree>;

// Parses a whole DNS message from wire form; any parse error gives null, which the callers report
// as TarneloDnssecMalformed.
TPkt ParsePacket(const unsigned char* data, size_t length) {
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, data, length) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return TPkt(p);
}

// A record list: records in wire form, one after the other, without compression.
TList ParseList(const unsigned char* data, size_t length) {
    // Each ldns_wire2rr call moves position past one record. A record that fails to parse discards
    // the whole list, and the deleter frees whatever was already pushed. Empty input gives an
    // empty list, not null.
    TList list(ldns_rr_list_new());
    size_t position = 0;
    while (position < length) {
        ldns_rr* rr = nullptr;
        // LDNS_SECTION_ANSWER makes each record parse with its TTL and rdata, which a
        // question-section entry would not have.
        if (ldns_wire2rr(&rr, data, length, &position, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) {
            return nullptr;
        }
        ldns_rr_list_push_rr(list.get(), rr);
    }
    return list;
}

// Builds a domain name from wire-form bytes; a null result makes Verify and Denial report
// Malformed.
TRdf NameOf(const unsigned char* wire, size_t length) {
    return TRdf(ldns_dname_new_frm_data(static_cast<uint16_t>(length), wire));
}

// A section of 1 selects the answer section; every other value selects authority.
ldns_pkt_section SectionOf(int section) {
    return section == 1 ? LDNS_SECTION_ANSWER : LDNS_SECTION_AUTHORITY;
}

// Maps libldns verify statuses onto the module's result codes. Any status not listed here,
// including format errors in a key or signature, counts as a bad signature.
int ResultOf(ldns_status status) {
    switch (status) {
    case LDNS_STATUS_OK:
        return TarneloDnssecValid;
    case LDNS_STATUS_CRYPTO_SIG_EXPIRED:
        return TarneloDnssecExpired;
    case LDNS_STATUS_CRYPTO_SIG_NOT_INCEPTED:
        return TarneloDnssecNotYetValid;
    case LDNS_STATUS_CRYPTO_NO_MATCHING_KEYTAG_DNSKEY:
    case LDNS_STATUS_CRYPTO_NO_DNSKEY:
    case LDNS_STATUS_CRYPTO_NO_TRUSTED_DNSKEY:
        return TarneloDnssecNoKey;
    case LDNS_STATUS_CRYPTO_UNKNOWN_ALGO:
    case LDNS_STATUS_CRYPTO_ALGO_NOT_IMPL:
        return TarneloDnssecUnsupported;
    default:
        return TarneloDnssecBadSignature;
    }
}

// Which failure says most: a signature that checks out outside its window, then one that
// fails, then one by a key the set lacks, then an algorithm we cannot check.
int Rank(int result) {
    // Valid is not ranked here; CheckRrset gives it 10 so it beats every failure. Results not
    // listed rank 0.
    switch (result) {
    case TarneloDnssecExpired:
    case TarneloDnssecNotYetValid:
        return 4;
    case TarneloDnssecBadSignature:
        return 3;
    case TarneloDnssecNoKey:
        return 2;
    case TarneloDnssecUnsupported:
        return 1;
    default:
        return 0;
    }
}

// An RRSIG's time field near now, by serial arithmetic (RFC 4034 3.1.5).
int64_t TimeNear(const ldns_rdf* field, int64_t now) {
    // Example: with now = 4294967301 (2^32 + 5) and t = 3, t - 5 wraps to -2 as int32, giving now
    // - 2. Any time within 2^31 seconds of now comes back with its full 64-bit value.
    const uint32_t t = ldns_rdf2native_int32(field);
    return now + static_cast<int32_t>(t - static_cast<uint32_t>(now));
}

// Counts DNSKEY records by key tag and ignores other types. Returns true as soon as one tag
// reaches MaxKeysPerTag + 1, that is, a ninth key with the same tag.
bool TooManyPerTag(const ldns_rr_list* keys) {
    std::map<uint16_t, int> perTag;
    for (size_t i = 0; i < ldns_rr_list_rr_count(keys); ++i) {
        const ldns_rr* key = ldns_rr_list_rr(keys, i);
        if (ldns_rr_get_type(key) == LDNS_RR_TYPE_DNSKEY &&
            ++perTag[ldns_calc_keytag(key)] > MaxKeysPerTag) {
            return true;
        }
    }
    return false;
}

// The RRSIGs among candidates over type by signer.
TShallow SignaturesOver(const ldns_rr_list* candidates, ldns_rr_type type, const ldns_rdf* signer) {
    // The result only borrows records from candidates, so it must not outlive them.
    TShallow sigs(ldns_rr_list_new());
    for (size_t i = 0; i < ldns_rr_list_rr_count(candidates); ++i) {
        ldns_rr* sig = ldns_rr_list_rr(candidates, i);
        // An rd_count below 9 skips an RRSIG too short to hold all nine RRSIG fields, some of
        // which are read here and later.
        if (ldns_rr_get_type(sig) != LDNS_RR_TYPE_RRSIG || ldns_rr_rd_count(sig) < 9 ||
            ldns_rdf2rr_type(ldns_rr_rrsig_typecovered(sig)) != type) {
            continue;
        }
        // A null signer accepts any signer name; this happens when the key list is empty, because
        // KeysOwner returns null then.
        if (signer == nullptr || ldns_dname_compare(ldns_rr_rrsig_signame(sig), signer) == 0) {
            ldns_rr_list_push_rr(sigs.get(), sig);
        }
    }
    return sigs;
}

// The RRset's signatures against the keys: valid when one checks out, else the failure that
// says most.
void CheckRrset(const ldns_rr_list* rrset, const ldns_rr_list* sigs, const ldns_rr_list* keys,
                int64_t now, TarneloDnssecCheck* check) {
    // Signatures is set before any early return, so CheckDenying can add it up even when the check
    // fails.
    check->Signatures = static_cast<unsigned>(ldns_rr_list_rr_count(sigs));
    check->Result = TarneloDnssecUnsigned;
    // No signatures at all leaves the result Unsigned, which is not a failure code.
    if (check->Signatures == 0) {
        return;
    }
    if (check->Signatures > MaxSignatures || TooManyPerTag(keys)) {
        check->Result = TarneloDnssecTooMany;
        return;
    }
    // best starts below every rank, so the first signature's result and fields are always
    // recorded. A later signature replaces them only with a strictly higher rank. Example:
    // BadSignature (3) followed by Expired (4) ends as Expired, while two BadSignatures keep the
    // first one.
    int best = -1;
    for (size_t i = 0; i < ldns_rr_list_rr_count(sigs); ++i) {
        const ldns_rr* sig = ldns_rr_list_rr(sigs, i);
        // ldns tries the signature against the keys, judging the validity window at the caller's
        // now rather than the system clock.
        const int result = ResultOf(
            ldns_verify_rrsig_keylist_time(rrset, sig, keys, static_cast<time_t>(now), nullptr));
        const int rank = result == TarneloDnssecValid ? 10 : Rank(result);
        if (rank > best) {
            best = rank;
            check->Result = result;
            check->KeyTag = ldns_rdf2native_int16(ldns_rr_rrsig_keytag(sig));
            check->Algorithm = ldns_rdf2native_int8(ldns_rr_rrsig_algorithm(sig));
            check->Inception = TimeNear(ldns_rr_rrsig_inception(sig), now);
            check->Expiration = TimeNear(ldns_rr_rrsig_expiration(sig), now);
        }
        // A valid signature stops the loop, so KeyTag and the times name the signature that
        // validated; Verify's wildcard check selects signatures by that KeyTag.
        if (result == TarneloDnssecValid) {
            return;
        }
    }
}

// The owner of the first key stands for the signer wanted; an empty list gives null, which lets
// any signer through in SignaturesOver.
const ldns_rdf* KeysOwner(const ldns_rr_list* keys) {
    return ldns_rr_list_rr_count(keys) > 0 ? ldns_rr_owner(ldns_rr_list_rr(keys, 0)) : nullptr;
}

// Every NSEC or NSEC3 RRset of the section, each by its own RRSIGs: valid when all are; else
// the first failure.
void CheckDenying(const ldns_pkt* pkt, ldns_rr_type type, const ldns_rr_list* keys, int64_t now,
                  TarneloDnssecCheck* check) {
    // Takes every record of this type and every RRSIG in the authority section, whatever their
    // owners.
    const TList records(ldns_pkt_rr_list_by_type(pkt, type, LDNS_SECTION_AUTHORITY));
    const TList sigs(ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_RRSIG, LDNS_SECTION_AUTHORITY));
    check->Result = TarneloDnssecUnsigned;
    // If either list cannot be obtained, the result stays Unsigned.
    if (records == nullptr || sigs == nullptr) {
        return;
    }
    unsigned total = 0;
    for (size_t i = 0; i < ldns_rr_list_rr_count(records.get()); ++i) {
        ldns_rr* record = ldns_rr_list_rr(records.get(), i);
        // Each record is checked as a one-record set. Its signatures are rebuilt for each record:
        // the RRSIGs over type by the keys' owner, narrowed to those whose owner equals this
        // record's owner.
        TShallow one(ldns_rr_list_new());
        ldns_rr_list_push_rr(one.get(), record);
        TShallow own(ldns_rr_list_new());
        const TShallow over = SignaturesOver(sigs.get(), type, KeysOwner(keys));
        for (size_t k = 0; k < ldns_rr_list_rr_count(over.get()); ++k) {
            ldns_rr* sig = ldns_rr_list_rr(over.get(), k);
            if (ldns_dname_compare(ldns_rr_owner(sig), ldns_rr_owner(record)) == 0) {
                ldns_rr_list_push_rr(own.get(), sig);
            }
        }
        // check is overwritten on every pass, so after a failure it holds that record's result and
        // only that record's signature count.
        CheckRrset(one.get(), own.get(), keys, now, check);
        total += check->Signatures;
        if (check->Result != TarneloDnssecValid) {
            return;
        }
    }
    // Only when every record validated does Signatures hold the total over all records. With no
    // records, the result stays Unsigned with zero signatures.
    check->Signatures = total;
}

// A wildcard's expansion at owner stands only with the proof that no closer name exists: an
// NSEC that covers owner, or an NSEC3 that covers the next closer name (RFC 4035 5.3.4, RFC
// 5155 8.8).
bool WildcardProven(const ldns_pkt* pkt, const ldns_rdf* owner, uint8_t labels,
                    const ldns_rr_list* keys, int64_t now) {
    // Works on a lowercased copy so owner itself is unchanged; the listed NSEC and NSEC3 records
    // are lowercased in place below so that comparisons match.
    const TRdf name(ldns_rdf_clone(owner));
    ldns_dname2canonical(name.get());
    const TList nsecs(ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_NSEC, LDNS_SECTION_AUTHORITY));
    const TList nsec3s(ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_NSEC3, LDNS_SECTION_AUTHORITY));
    bool covered = false;
    // covered turns true as soon as any NSEC covers the name; later records are still made
    // canonical.
    for (size_t i = 0; nsecs != nullptr && i < ldns_rr_list_rr_count(nsecs.get()); ++i) {
        ldns_rr2canonical(ldns_rr_list_rr(nsecs.get(), i));
        covered = covered || ldns_nsec_covers_name(ldns_rr_list_rr(nsecs.get(), i), name.get());
    }
    const uint8_t ownerLabels = ldns_dname_label_count(name.get());
    // The next closer name keeps labels + 1 labels of owner. Example: owner a.b.example.com has 4
    // labels, and RRSIG labels 2 chops 4 - 2 - 1 = 1 label, giving b.example.com.
    const TRdf nextCloser(ldns_dname_clone_from(name.get(), ownerLabels - labels - 1));
    for (size_t i = 0; nsec3s != nullptr && i < ldns_rr_list_rr_count(nsec3s.get()); ++i) {
        ldns_rr* nsec3 = ldns_rr_list_rr(nsec3s.get(), i);
        ldns_rr2canonical(nsec3);
        // The next closer name is hashed with this NSEC3's own salt and iterations. Then the zone,
        // which is the NSEC3 owner without its first (hashed) label, is appended so the result
        // compares against NSEC3 owner names.
        const TRdf hashed(ldns_nsec3_hash_name_frm_nsec3(nsec3, nextCloser.get()));
        const TRdf zone(ldns_dname_left_chop(ldns_rr_owner(nsec3)));
        // An NSEC3 whose hash or zone cannot be built is skipped rather than failing the proof.
        if (hashed == nullptr || zone == nullptr ||
            ldns_dname_cat(hashed.get(), zone.get()) != LDNS_STATUS_OK) {
            continue;
        }
        covered = covered || ldns_nsec_covers_name(nsec3, hashed.get());
    }
    if (!covered) {
        return false;
    }
    TarneloDnssecCheck proof{};
    // The signature check covers NSEC records whenever any are present, and NSEC3 records
    // otherwise.
    CheckDenying(pkt,
                 nsecs != nullptr && ldns_rr_list_rr_count(nsecs.get()) > 0 ? LDNS_RR_TYPE_NSEC
                                                                            : LDNS_RR_TYPE_NSEC3,
                 keys, now, &proof);
    // The wildcard stands only with both a covering record and valid signatures on every denying
    // record of the chosen type.
    return proof.Result == TarneloDnssecValid;
}

// Checks one RRset of the reply, chosen by owner, type and section, against DNSKEYs given as wire
// records. When the validating signature shows a wildcard expansion, it also requires the proof
// that no closer name exists.
void Verify(const unsigned char* reply, size_t replyLength, int section, const unsigned char* owner,
            size_t ownerLength, unsigned type, const unsigned char* keys, size_t keysLength,
            int64_t now, TarneloDnssecCheck* check) {
    // The whole result is zeroed and starts as Malformed, so every return before parsing succeeds
    // reports that.
    std::memset(check, 0, sizeof *check);
    check->Result = TarneloDnssecMalformed;
    const TPkt pkt = ParsePacket(reply, replyLength);
    const TList keyList = ParseList(keys, keysLength);
    const TRdf name = NameOf(owner, ownerLength);
    if (pkt == nullptr || keyList == nullptr || name == nullptr) {
        return;
    }
    const auto rrType = static_cast<ldns_rr_type>(type);
    const TList rrset(
        ldns_pkt_rr_list_by_name_and_type(pkt.get(), name.get(), rrType, SectionOf(section)));
    // When no records match the name and type, the result is NoRecords, which is kept apart from
    // Unsigned.
    if (rrset == nullptr || ldns_rr_list_rr_count(rrset.get()) == 0) {
        check->Result = TarneloDnssecNoRecords;
        return;
    }
    const TList all(ldns_pkt_rr_list_by_name_and_type(pkt.get(), name.get(), LDNS_RR_TYPE_RRSIG,
                                                      SectionOf(section)));
    const TShallow empty(ldns_rr_list_new());
    const TShallow sigs =
        SignaturesOver(all != nullptr ? all.get() : empty.get(), rrType, KeysOwner(keyList.get()));
    CheckRrset(rrset.get(), sigs.get(), keyList.get(), now, check);
    if (check->Result != TarneloDnssecValid) {
        return;
    }
    // The signature that validated tells whether the RRset is a wildcard's expansion.
    for (size_t i = 0; i < ldns_rr_list_rr_count(sigs.get()); ++i) {
        const ldns_rr* sig = ldns_rr_list_rr(sigs.get(), i);
        const uint8_t labels = ldns_rdf2native_int8(ldns_rr_rrsig_labels(sig));
        // A labels field below the owner's label count marks a synthesized answer. Example: labels
        // 2 on a.b.example.com (4 labels) means it was expanded from *.example.com.
        if (ldns_rdf2native_int16(ldns_rr_rrsig_keytag(sig)) == check->KeyTag &&
            labels < ldns_dname_label_count(name.get()) &&
            !WildcardProven(pkt.get(), name.get(), labels, keyList.get(), now)) {
            // Only the result changes; KeyTag, Algorithm and the times still describe the
            // signature that validated.
            check->Result = TarneloDnssecNoWildcardProof;
        }
    }
}

// Compares exactly one DS with exactly one DNSKEY, each given as a single wire record. Zero or
// extra records in either input, or the wrong types, return 0.
int DsMatches(const unsigned char* ds, size_t dsLength, const unsigned char* key,
              size_t keyLength) {
    const TList dsList = ParseList(ds, dsLength);
    const TList keyList = ParseList(key, keyLength);
    if (dsList == nullptr || keyList == nullptr || ldns_rr_list_rr_count(dsList.get()) != 1 ||
        ldns_rr_list_rr_count(keyList.get()) != 1) {
        return 0;
    }
    const ldns_rr* d = ldns_rr_list_rr(dsList.get(), 0);
    const ldns_rr* k = ldns_rr_list_rr(keyList.get(), 0);
    // An rd_count of at least 4 makes sure the DS has its key tag, algorithm, digest type (index
    // 2) and digest.
    if (ldns_rr_get_type(d) != LDNS_RR_TYPE_DS || ldns_rr_rd_count(d) < 4 ||
        ldns_rr_get_type(k) != LDNS_RR_TYPE_DNSKEY) {
        return 0;
    }
    const uint8_t digest = ldns_rdf2native_int8(ldns_rr_rdf(d, 2));
    if (digest != LDNS_SHA1 && digest != LDNS_SHA256 && digest != LDNS_SHA384) {
        return -1;
    }
    // ldns computes the key's digest with the DS's digest type and compares it with the DS.
    return ldns_rr_compare_ds(d, k) ? 1 : 0;
}

// The NSEC or NSEC3 record that matched name says it is a delegation: NS, no SOA.
bool IsDelegation(const ldns_rr* match) {
    // Null means no record matched the name itself, for example when NsecAt found no NSEC owned by
    // it.
    if (match == nullptr) {
        return false;
    }
    const ldns_rdf* bitmap = ldns_nsec_get_bitmap(match);
    // Example: a bitmap with NS and DS but no SOA is a delegation; NS together with SOA marks a
    // zone apex and is not.
    return bitmap != nullptr && ldns_nsec_bitmap_covers_type(bitmap, LDNS_RR_TYPE_NS) &&
           !ldns_nsec_bitmap_covers_type(bitmap, LDNS_RR_TYPE_SOA);
}

// Returns the first NSEC owned exactly by name, or null when none is.
const ldns_rr* NsecAt(const ldns_rr_list* nsecs, const ldns_rdf* name) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(nsecs); ++i) {
        if (ldns_dname_compare(ldns_rr_owner(ldns_rr_list_rr(nsecs, i)), name) == 0) {
            return ldns_rr_list_rr(nsecs, i);
        }
    }
    return nullptr;
}

// True when any NSEC3 has more iterations than MaxNsec3Iterations; Denial then reports
// TarneloProofNsec3Iterations without trying a proof.
bool IterationsOverCap(const ldns_rr_list* nsec3s) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(nsec3s); ++i) {
        if (ldns_nsec3_iterations(ldns_rr_list_rr(nsec3s, i)) > MaxNsec3Iterations) {
            return true;
        }
    }
    return false;
}

// Checks that the reply's authority section proves name and type absent, using NSEC when any NSEC
// is present and NSEC3 otherwise. It checks those records' signatures separately into
// denial->Signature.
void Denial(const unsigned char* reply, size_t replyLength, const unsigned char* owner,
            size_t ownerLength, unsigned type, int nxdomain, const unsigned char* keys,
            size_t keysLength, int64_t now, TarneloDnssecDenial* denial) {
    // Zeroed so Proof and Delegation stay zero unless a proof succeeds.
    std::memset(denial, 0, sizeof *denial);
    denial->Signature.Result = TarneloDnssecMalformed;
    const TPkt pkt = ParsePacket(reply, replyLength);
    const TList keyList = ParseList(keys, keysLength);
    const TRdf name = NameOf(owner, ownerLength);
    if (pkt == nullptr || keyList == nullptr || name == nullptr) {
        return;
    }
    ldns_dname2canonical(name.get());
    const TList nsecs(
        ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_NSEC, LDNS_SECTION_AUTHORITY));
    const TList nsec3s(
        ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_NSEC3, LDNS_SECTION_AUTHORITY));
    const TList sigs(
        ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_RRSIG, LDNS_SECTION_AUTHORITY));
    const TShallow none(ldns_rr_list_new());
    ldns_rr_list* sigList = sigs != nullptr ? sigs.get() : none.get();
    // The question is passed to ldns's denial checks as a record carrying the name, type and class
    // IN.
    TRr query(ldns_rr_new());
    ldns_rr_set_owner(query.get(), ldns_rdf_clone(name.get()));
    ldns_rr_set_type(query.get(), static_cast<ldns_rr_type>(type));
    ldns_rr_set_class(query.get(), LDNS_RR_CLASS_IN);
    const bool haveNsec = nsecs != nullptr && ldns_rr_list_rr_count(nsecs.get()) > 0;
    const bool haveNsec3 = nsec3s != nullptr && ldns_rr_list_rr_count(nsec3s.get()) > 0;
    // With neither NSEC nor NSEC3 present, the result stays Unsigned and no proof is set.
    denial->Signature.Result = TarneloDnssecUnsigned;
    if (haveNsec) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(nsecs.get()); ++i) {
            ldns_rr2canonical(ldns_rr_list_rr(nsecs.get(), i));
        }
        // Proof and Signature are set independently: a proof can succeed while its signatures
        // fail, and the reverse. The caller must read both.
        if (ldns_dnssec_verify_denial(query.get(), nsecs.get(), sigList) == LDNS_STATUS_OK) {
            denial->Proof = TarneloProofNsec;
            denial->Delegation = IsDelegation(NsecAt(nsecs.get(), name.get())) ? 1 : 0;
        }
        CheckDenying(pkt.get(), LDNS_RR_TYPE_NSEC, keyList.get(), now, &denial->Signature);
    } else if (haveNsec3) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(nsec3s.get()); ++i) {
            ldns_rr2canonical(ldns_rr_list_rr(nsec3s.get(), i));
        }
        ldns_rr* match = nullptr;
        if (IterationsOverCap(nsec3s.get())) {
            denial->Proof = TarneloProofNsec3Iterations;
        } else if (ldns_dnssec_verify_denial_nsec3_match(
                       query.get(), nsec3s.get(), sigList,
                       nxdomain != 0 ? LDNS_RCODE_NXDOMAIN : LDNS_RCODE_NOERROR,
                       static_cast<ldns_rr_type>(type), nxdomain == 0, &match) == LDNS_STATUS_OK) {
            denial->Proof = TarneloProofNsec3;
            denial->Delegation =
                IsDelegation(match) || (match != nullptr && ldns_nsec3_optout(match)) ? 1 : 0;
        }
        CheckDenying(pkt.get(), LDNS_RR_TYPE_NSEC3, keyList.get(), now, &denial->Signature);
    }
}

// Turns one line of presentation text into wire form in out. It returns the record's length, 0 for
// a blank or comment line, or -1 with reason set.
long Record(const char* text, unsigned char* out, size_t outSize, char* reason) {
    const char* start = text;
    while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') {
        ++start;
    }
    // Only leading whitespace is skipped before testing; a line whose first other character is ';'
    // is a comment.
    if (*start == '\0' || *start == ';') {
        return 0;
    }
    ldns_rr* rr = nullptr;
    // The text is parsed with no default TTL, origin or previous owner to fall back on.
    const ldns_status status = ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr);
    if (status == LDNS_STATUS_SYNTAX_EMPTY) {
        return 0;
    }
    if (status != LDNS_STATUS_OK) {
        SecureParts::SetReason(reason, ldns_get_errorstr_by_id(status));
        return -1;
    }
    const TRr owned(rr);
    uint8_t* wire = nullptr;
    size_t size = 0;
    // Encoding as an answer-section record includes the TTL and rdata, the same form ParseList
    // reads back.
    if (ldns_rr2wire(&wire, rr, LDNS_SECTION_ANSWER, &size) != LDNS_STATUS_OK) {
        SecureParts::SetReason(reason, "the record has no wire form");
        return -1;
    }
    const std::unique_ptr<uint8_t, decltype(&std::free)> ownedWire(wire, &std::free);
    // Nothing is written to out unless the whole record fits.
    if (size > outSize) {
        SecureParts::SetReason(reason, "the record is too long");
        return -1;
    }
    std::memcpy(out, wire, size);
    return static_cast<long>(size);
}

} // namespace

namespace SecureParts {

// These module-visible entries only forward to the file-local functions above.
void DnssecVerify(const unsigned char* reply, size_t replyLength, int section,
                  const unsigned char* owner, size_t ownerLength, unsigned type,
                  const unsigned char* keys, size_t keysLength, int64_t now,
                  TarneloDnssecCheck* check) {
    Verify(reply, replyLength, section, owner, ownerLength, type, keys, keysLength, now, check);
}

int DnssecDsMatches(const unsigned char* ds, size_t dsLength, const unsigned char* key,
                    size_t keyLength) {
    return DsMatches(ds, dsLength, key, keyLength);
}

void DnssecDenial(const unsigned char* reply, size_t replyLength, const unsigned char* name,
                  size_t nameLength, unsigned type, int nxdomain, const unsigned char* keys,
                  size_t keysLength, int64_t now, TarneloDnssecDenial* denial) {
    Denial(reply, replyLength, name, nameLength, type, nxdomain, keys, keysLength, now, denial);
}

long DnssecRecord(const char* text, unsigned char* out, size_t outSize, char* reason) {
    return Record(text, out, outSize, reason);
}

} // namespace SecureParts
