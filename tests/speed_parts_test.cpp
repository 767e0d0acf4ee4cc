// The parts a long run leans on for speed: the pool's table of exchanges in flight against a
// plain model, identifiers drawn from a buffer of random words (forks included), numeric
// server entries read without a lookup, and blocks written in their turn.

#include "Blocks.h"
#include "DnsProtocol.h"
#include "Message.h"
#include "PeerTable.h"
#include "Servers.h"
#include "Spawn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

TPeerKey Key(uint32_t socket, uint8_t last) {
    TPeerKey key;
    key.Socket = socket;
    key.Port = 53;
    key.Family = AF_INET;
    key.Address = {127, 0, 0, last};
    return key;
}

// Few keys and identifiers, so that probe runs collide, wrap around the table's end and shrink
// under erasures in every order; after each step the table answers as the model does.
TEST(PeerTable, AnswersAsAPlainMapThroughInsertsErasuresAndRenames) {
    std::mt19937 random(7);
    TPeerTable table;
    std::map<std::pair<int, uint16_t>, uint32_t> model; // (key number, id) -> slot
    auto keyOf = [](int k) { return Key(static_cast<uint32_t>(k % 3), static_cast<uint8_t>(k)); };
    for (int step = 0; step < 6000; ++step) {
        const int k = static_cast<int>(random() % 12);
        const auto id = static_cast<uint16_t>(random() % 6);
        const auto slot = static_cast<uint32_t>(step);
        const auto found = model.find({k, id});
        switch (random() % 3) {
        case 0:
            if (found == model.end()) {
                table.Insert(keyOf(k), id, slot);
                model[{k, id}] = slot;
            }
            break;
        case 1:
            ASSERT_EQ(table.Erase(keyOf(k), id), found != model.end()) << step;
            if (found != model.end()) {
                model.erase(found);
            }
            break;
        default: {
            const auto newId = static_cast<uint16_t>(random() % 6);
            if (found != model.end() && model.count({k, newId}) == 0) {
                ASSERT_TRUE(table.Rename(keyOf(k), id, newId));
                const uint32_t moved = found->second;
                model.erase(found);
                model[{k, newId}] = moved;
            }
        }
        }
        ASSERT_EQ(table.Size(), model.size());
        for (int q = 0; q < 12; ++q) {
            std::multiset<uint32_t> all;
            for (uint16_t i = 0; i < 6; ++i) {
                const auto m = model.find({q, i});
                const auto t = table.Find(keyOf(q), i);
                ASSERT_EQ(t.has_value(), m != model.end()) << step << " key " << q << " id " << i;
                if (t) {
                    ASSERT_EQ(*t, m->second);
                    all.insert(*t);
                }
            }
            const std::vector<uint32_t> found = table.FindAll(keyOf(q));
            ASSERT_EQ(std::multiset<uint32_t>(found.begin(), found.end()), all) << step;
        }
    }
}

TEST(QueryId, DrawsSpreadOverTheWholeRange) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 200000; ++i) {
        const uint16_t id = RandomQueryId();
        ASSERT_LE(id, DnsProtocol::MaxQueryId);
        seen.insert(id);
    }
    // 200,000 uniform draws miss about 75 of the 32,767 values; a buffer read twice, or a
    // word cut to fewer bits, misses thousands.
    EXPECT_GT(seen.size(), 32500u);
}

TEST(QueryId, AForkedChildDrawsOtherIdentifiersThanItsParent) {
    RandomQueryId(); // the buffer holds words now, which the child must not draw again
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    constexpr int Count = 32;
    if (child == 0) {
        std::array<uint16_t, Count> ids{};
        for (uint16_t& id : ids) {
            id = RandomQueryId();
        }
        const bool whole = ::write(pipeFds[1], ids.data(), sizeof ids) == sizeof ids;
        ::_exit(whole ? 0 : 1);
    }
    std::array<uint16_t, Count> parent{};
    for (uint16_t& id : parent) {
        id = RandomQueryId();
    }
    std::array<uint16_t, Count> theirs{};
    ASSERT_EQ(::read(pipeFds[0], theirs.data(), sizeof theirs),
              static_cast<ssize_t>(sizeof theirs));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_NE(parent, theirs);
}

// A numeric entry's target is what a lookup gives, port and family included.
TEST(NumericEntries, GiveTheAddressTheyName) {
    struct TCase {
        const char* Entry;
        const char* Text; // the endpoint, or "" for none
    };
    const TCase cases[] = {
        {"127.0.0.1", "127.0.0.1:53"},
        {"10.1.2", "10.1.0.2:53"}, // the short form a lookup reads
        {"192.0.2.7:5353", "192.0.2.7:5353"},
        {"2001:db8::1", "[2001:db8::1]:53"},
        {"[2001:db8::2]:8053", "[2001:db8::2]:8053"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:53"},
        {"@198.51.100.1", "198.51.100.1:53"},
        {"[127.0.0.1]", ""},
    };
    TCompactStrings list;
    for (const TCase& c : cases) {
        list.Add(c.Entry);
    }
    // A list's entries are read as a lone entry is, the shortcut for dotted quads included.
    const TServerResolver resolver(list);
    for (size_t i = 0; i < list.Size(); ++i) {
        const TCase& c = cases[i];
        for (const TTarget& target : {TargetOf(c.Entry), resolver.Target(i)}) {
            EXPECT_EQ(target.Resolved, c.Text[0] != '\0') << c.Entry;
            if (target.Resolved) {
                EXPECT_EQ(target.Server.Text(), c.Text) << c.Entry;
                EXPECT_EQ(target.Channel, nullptr) << c.Entry;
            }
        }
    }
}

class TShownTurns : public TBlockShow {
public:
    TRenderedBlock Render(const TServerReport& report) override {
        ++Rendered;
        return {false, std::to_string(report.Index), ""};
    }
    void Write(TRenderedBlock&& block) override { Written.push_back(std::stoi(block.Out)); }
    std::vector<int> Written;
    int Rendered = 0;
};

TEST(BlocksInTurn, WriteEachBlockOnceInItsTurnWhateverOrderTheyEndIn) {
    const std::vector<std::vector<size_t>> orders = {
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {1, 1, 0, 0, 3, 2, 4}};
    for (const std::vector<size_t>& order : orders) {
        std::ostringstream err;
        TProgressLine progress(err, 1000);
        TShownTurns show;
        TBlocksInTurn blocks(show, progress);
        for (const size_t turn : order) {
            TServerReport report;
            report.Index = turn;
            blocks.Take(turn, report);
        }
        EXPECT_EQ(show.Written, (std::vector<int>{0, 1, 2, 3, 4}))
            << ::testing::PrintToString(order);
        EXPECT_EQ(show.Rendered, 5);
    }
}

// Standard output and error into one pipe, as "2>&1" gives them: the output, though no longer
// flushed block by block into a file or pipe of its own, keeps pace with the error lines.
TEST(OutputPace, ErrorLinesStayBesideTheirBlocksInASharedFile) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Nothing listens at either address: each is refused at once.
    const pid_t child = Spawn({TARNELO_LOOKUP, "--timeout", "2000", "mx.test", "127.121.0.1",
                               "127.121.0.2", "127.121.0.3"},
                              pipeFds[1], pipeFds[1]);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    size_t at = 0;
    for (const char* server : {"127.121.0.1", "127.121.0.2", "127.121.0.3"}) {
        const size_t error = text.find(std::string(server) + ": connection refused");
        const size_t block = text.find(std::string("DNS: ") + server);
        ASSERT_NE(error, std::string::npos) << text;
        ASSERT_NE(block, std::string::npos) << text;
        EXPECT_LE(at, error) << text;
        EXPECT_LT(error, block) << text;
        at = block;
    }
}

} // namespace
