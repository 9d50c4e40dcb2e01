// The tool's count of repeated log messages: each text counted on its own up
// to the bound, the texts beyond it together, and never more texts kept than
// the bound (a day of a decoder's complaints carries millions of texts).
#include <gtest/gtest.h>

#include <string>

#include "results/repeats.h"

namespace {

TEST(ToolRepeats, TextsCountedApartUpToTheBoundThenTogether) {
    Repeats r(3);
    const struct Step {
        std::string text;
        int64_t times;
        bool beyond;
    } steps[] = {
        {"a", 1, false}, {"a", 2, false}, {"b", 1, false}, {"c", 1, false}, {"d", 1, true},
        {"e", 2, true},  {"a", 3, false}, {"d", 3, true},  {"c", 2, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.text);
        const Repeats::Seen seen = r.see(s.text);
        EXPECT_EQ(seen.times, s.times);
        EXPECT_EQ(seen.beyond, s.beyond);
    }
    EXPECT_EQ(r.texts(), 3u);
}

TEST(ToolRepeats, ManyDistinctTextsKeepTheBound) {
    Repeats r(1000);
    for (int i = 0; i < 100000; ++i) {
        r.see("error while decoding MB " + std::to_string(i));
    }
    EXPECT_EQ(r.texts(), 1000u);
    const Repeats::Seen last = r.see("yet another");
    EXPECT_TRUE(last.beyond);
    EXPECT_EQ(last.times, 100000 - 1000 + 1);
    // A text kept before the bound is still told apart.
    EXPECT_EQ(r.see("error while decoding MB 7").times, 2);
}

}  // namespace
