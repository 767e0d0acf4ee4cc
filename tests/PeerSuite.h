#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

// A suite whose peers Suite::Start() starts once: peers that cannot be started fail every test
// of the suite, never skip it.
template <class Suite> class TPeerSuite : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FStartError.empty()) {
            FAIL() << "the peers did not start: " << FStartError;
        }
    }
    static void SetUpTestSuite() {
        try {
            Suite::Start();
        } catch (const std::exception& e) {
            FStartError = e.what();
        }
    }
    static inline std::string FStartError;
};
