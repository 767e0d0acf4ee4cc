#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Where a reply may come from: one server's address and port as seen through one socket.
struct TPeerKey {
    uint32_t Socket = 0;
    uint16_t Port = 0;
    uint8_t Family = 0;
    std::array<unsigned char, 16> Address{};
    bool operator==(const TPeerKey&) const = default;
};

struct TPeerKeyHash {
    size_t operator()(const TPeerKey& key) const noexcept;
};

// The exchanges in flight by (peer, identifier): one flat, open-addressed array, since a run of
// many servers looks an entry up for every datagram and a node per entry costs an allocation
// and a cache miss each. Entries of one peer sit in one probe run, so all of them can be found
// by the peer alone.
class TPeerTable {
public:
    // The caller keeps (key, id) unique.
    void Insert(const TPeerKey& key, uint16_t id, uint32_t slot);
    // Whether (key, id) was there.
    bool Erase(const TPeerKey& key, uint16_t id);
    // Gives the entry (key, oldId) the identifier newId; whether it was there.
    bool Rename(const TPeerKey& key, uint16_t oldId, uint16_t newId);
    std::optional<uint32_t> Find(const TPeerKey& key, uint16_t id) const;
    // The slots of every entry of key.
    std::vector<uint32_t> FindAll(const TPeerKey& key) const;
    size_t Size() const noexcept { return FUsed; }

private:
    struct TEntry {
        TPeerKey Key;
        uint16_t Id = 0;
        bool Used = false;
        uint32_t Slot = 0;
    };
    size_t Home(const TPeerKey& key) const noexcept { return TPeerKeyHash{}(key)&FMask; }
    // The position of (key, id), or the table's size.
    size_t Position(const TPeerKey& key, uint16_t id) const noexcept;
    void Grow();

    std::vector<TEntry> FEntries; // a power of two in size, at most half full
    size_t FMask = 0;
    size_t FUsed = 0;
};
