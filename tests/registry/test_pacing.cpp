// Pacing of signals and of log lines that callers can repeat.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pacing.h"

namespace
{

// Events asked for at the times given: when each may happen (0: at once, and then taken).
std::vector<uint64_t> paced(uint64_t burst, uint64_t interval, const std::vector<uint64_t> &at)
{
    // Pace takes the interval first and the burst second, the other way round from this function's
    // parameters.
    Pace pace{interval, burst, 0};
    std::vector<uint64_t> next;
    for (uint64_t now : at) {
        next.push_back(pace_next(pace, now));
        // pace_next only answers; pace_take uses up the budget. A refused event takes nothing,
        // which is why 1050 and 1099 are both told 1100 and the event at 1100 then goes through.
        if (next.back() == 0)
            pace_take(&pace, now);
    }
    return next;
}

TEST(Pacing, ABurstAtOnceThenOnePerInterval)
{
    // The interval is 100 throughout. In the refill case three events at 1000 use up the burst of
    // 3; by 1300 three intervals have passed and all three are back, so three more go through and
    // the fourth is told 1400. The last case shows that a clock at 0 works too: two pass and the
    // third waits until 100.
    struct Case {
        const char *what;
        uint64_t burst;
        std::vector<uint64_t> at;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"one at a time, an interval apart", 1, {1000, 1100, 1200}, {0, 0, 0}},
        {"one at a time, too soon", 1, {1000, 1050, 1099, 1100}, {0, 1100, 1100, 0}},
        {"a burst of three, the fourth waits for the first's interval",
         3,
         {1000, 1000, 1000, 1000},
         {0, 0, 0, 1100}},
        {"the budget refills with time",
         3,
         {1000, 1000, 1000, 1300, 1300, 1300, 1300},
         {0, 0, 0, 0, 0, 0, 1400}},
        {"at time 0", 2, {0, 0, 0}, {0, 0, 100}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(paced(c.burst, 100, c.at), c.expected) << c.what;
}

TEST(Pacing, ARepeatedLineOncePerIntervalWithWhatWasLeftOut)
{
    Repeats repeats{1000, {}};
    // Starts at a value no answer has, so the first call is seen to set it to 0.
    uint64_t left_out = 99;
    ASSERT_TRUE(repeat_logged(&repeats, "a", 5000, &left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_FALSE(repeat_logged(&repeats, "a", 5001, &left_out));
    EXPECT_FALSE(repeat_logged(&repeats, "a", 5999, &left_out));
    EXPECT_TRUE(repeat_logged(&repeats, "b", 5999, &left_out)) << "another kind is its own";
    EXPECT_EQ(left_out, 0u);
    // Exactly one interval after the line at 5000, which is already enough. The two calls held
    // back at 5001 and 5999 are reported now.
    ASSERT_TRUE(repeat_logged(&repeats, "a", 6000, &left_out));
    EXPECT_EQ(left_out, 2u);
    ASSERT_TRUE(repeat_logged(&repeats, "a", 7000, &left_out));
    EXPECT_EQ(left_out, 0u) << "the count starts again at each line";
}

TEST(Pacing, KindsAreForgottenRatherThanGrowWithoutBound)
{
    Repeats repeats{1000, {}};
    uint64_t left_out = 0;
    // Fills the record with 256 different kinds, all logged at the same time, so that at 5001 none
    // has outlived its interval and at 6000 all have.
    for (int i = 0; i < 256; i++)
        ASSERT_TRUE(repeat_logged(&repeats, "kind " + std::to_string(i), 5000, &left_out));
    // All recent: a new kind is logged, unpaced, and not kept.
    EXPECT_TRUE(repeat_logged(&repeats, "new", 5001, &left_out));
    EXPECT_EQ(repeats.kinds.size(), 256u);
    // Their interval over, they are forgotten to make room.
    EXPECT_TRUE(repeat_logged(&repeats, "newer", 6000, &left_out));
    // Only "newer" is left: the 256 old kinds went together. Having been kept, it is paced again,
    // as the next call shows.
    EXPECT_EQ(repeats.kinds.size(), 1u);
    EXPECT_FALSE(repeat_logged(&repeats, "newer", 6001, &left_out));
}

} // namespace
