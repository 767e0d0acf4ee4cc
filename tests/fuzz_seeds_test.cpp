// Every fuzz seed is a real reply and must decode to lines.

#include "ReplyFuzzCase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TEST(FuzzSeeds, RealRepliesDecode) {
    int seeds = 0;
    // Each file in the seed folder is read whole as raw bytes and must decode to at least one
    // line.
    for (const auto& entry : std::filesystem::directory_iterator(TARNELO_SEEDS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_GT(
            RunReplyFuzzCase(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true), 0)
            << entry.path();
        ++seeds;
    }
    // Requiring at least three seeds makes an empty or wrong folder fail instead of passing with
    // nothing checked.
    EXPECT_GE(seeds, 3);
}
