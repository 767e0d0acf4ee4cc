#include "PeerTable.h"

#include <cstring>
#include <utility>

namespace {

// Every bit of the input moves every bit of the output, so the table's low bits, which pick the
// home, differ between addresses that differ only in their last byte.
uint64_t Mix(uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

} // namespace

size_t TPeerKeyHash::operator()(const TPeerKey& key) const noexcept {
    uint64_t words[2];
    std::memcpy(words, key.Address.data(), sizeof words);
    const uint64_t where = uint64_t{key.Socket} << 24 | uint64_t{key.Port} << 8 | key.Family;
    return static_cast<size_t>(Mix(words[0] ^ Mix(words[1] ^ Mix(where))));
}

void TPeerTable::Grow() {
    std::vector<TEntry> old =
        std::exchange(FEntries, std::vector<TEntry>(FEntries.empty() ? 64 : FEntries.size() * 2));
    FMask = FEntries.size() - 1;
    FUsed = 0;
    for (const TEntry& e : old) {
        if (e.Used) {
            Insert(e.Key, e.Id, e.Slot);
        }
    }
}

void TPeerTable::Insert(const TPeerKey& key, uint16_t id, uint32_t slot) {
    if ((FUsed + 1) * 2 > FEntries.size()) {
        Grow();
    }
    size_t at = Home(key);
    while (FEntries[at].Used) {
        at = (at + 1) & FMask;
    }
    FEntries[at] = {key, id, true, slot};
    ++FUsed;
}

size_t TPeerTable::Position(const TPeerKey& key, uint16_t id) const noexcept {
    if (FEntries.empty()) {
        return 0;
    }
    for (size_t at = Home(key); FEntries[at].Used; at = (at + 1) & FMask) {
        if (FEntries[at].Id == id && FEntries[at].Key == key) {
            return at;
        }
    }
    return FEntries.size();
}

std::optional<uint32_t> TPeerTable::Find(const TPeerKey& key, uint16_t id) const {
    const size_t at = Position(key, id);
    return at < FEntries.size() ? std::optional<uint32_t>(FEntries[at].Slot) : std::nullopt;
}

std::vector<uint32_t> TPeerTable::FindAll(const TPeerKey& key) const {
    std::vector<uint32_t> slots;
    if (FEntries.empty()) {
        return slots;
    }
    for (size_t at = Home(key); FEntries[at].Used; at = (at + 1) & FMask) {
        if (FEntries[at].Key == key) {
            slots.push_back(FEntries[at].Slot);
        }
    }
    return slots;
}

bool TPeerTable::Rename(const TPeerKey& key, uint16_t oldId, uint16_t newId) {
    const size_t at = Position(key, oldId);
    if (at >= FEntries.size()) {
        return false;
    }
    FEntries[at].Id = newId;
    return true;
}

bool TPeerTable::Erase(const TPeerKey& key, uint16_t id) {
    size_t hole = Position(key, id);
    if (hole >= FEntries.size()) {
        return false;
    }
    // Backward shift: each later entry of the run whose home is not between the hole and
    // itself moves into the hole, so every entry stays reachable from its home without marks.
    for (size_t at = (hole + 1) & FMask; FEntries[at].Used; at = (at + 1) & FMask) {
        const size_t home = Home(FEntries[at].Key);
        const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
        if (!stays) {
            FEntries[hole] = FEntries[at];
            hole = at;
        }
    }
    FEntries[hole].Used = false;
    --FUsed;
    return true;
}
