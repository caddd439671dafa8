/*
 * Checks how test_interval places the clock's time against a start and an end. A table covers the
 * edges of plain intervals and of those that run past midnight, a sweep covers every minute of the
 * day, and a last case covers equal ends. Each check uses a fresh FakeClock, whose read count
 * shows whether and how often the time was taken.
 */
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "timewindow/interval.h"

namespace vorlix {
namespace {

struct IntervalCase {
    ClockTime start;
    ClockTime end;
    ClockTime now;
    IntervalVerdict verdict;
};

constexpr auto inside = IntervalVerdict::inside;
constexpr auto outside = IntervalVerdict::outside;

TEST(TestInterval, DecidesByBothEndsAndTheWrap)
{
    // The wrap is decided by hour and minute together: 10:30 to 10:15 runs past midnight although
    // the hours are equal, so 10:31 and 10:14 are inside and 10:20 is not. An end of 99:99 is
    // later than any time of day, so 20:00 to 99:99 does not wrap, whereas a start hour of 65535
    // does.
    const IntervalCase cases[] = {
        // Without a wrap both end minutes are inside.
        {{10, 25}, {15, 40}, {10, 25}, inside},
        {{10, 25}, {15, 40}, {15, 40}, inside},
        {{10, 25}, {15, 40}, {10, 24}, outside},
        {{10, 25}, {15, 40}, {15, 41}, outside},
        {{10, 25}, {15, 40}, {12, 59}, inside},
        {{10, 25}, {15, 40}, {9, 30}, outside},
        {{10, 15}, {10, 30}, {10, 20}, inside},
        // Past midnight neither end minute is inside.
        {{22, 0}, {6, 0}, {23, 30}, inside},
        {{22, 0}, {6, 0}, {3, 0}, inside},
        {{22, 0}, {6, 0}, {22, 0}, outside},
        {{22, 0}, {6, 0}, {22, 1}, inside},
        {{22, 0}, {6, 0}, {5, 59}, inside},
        {{22, 0}, {6, 0}, {6, 0}, outside},
        {{22, 0}, {6, 0}, {12, 0}, outside},
        {{10, 30}, {10, 15}, {10, 20}, outside},
        {{10, 30}, {10, 15}, {10, 31}, inside},
        {{10, 30}, {10, 15}, {10, 14}, inside},
        // Out-of-range ends compare as plain numbers.
        {{25, 0}, {26, 0}, {23, 59}, outside},
        {{20, 0}, {99, 99}, {21, 0}, inside},
        {{20, 0}, {99, 99}, {19, 59}, outside},
        {{65535, 0}, {6, 0}, {5, 0}, inside},
    };
    for (const IntervalCase& c : cases) {
        FakeClock clock(c.now);
        EXPECT_EQ(test_interval(c.start, c.end, clock), c.verdict)
            << c.start.hour << ':' << c.start.minute << ' ' << c.end.hour << ':' << c.end.minute
            << " at " << c.now.hour << ':' << c.now.minute;
        // A single read keeps hour and minute from one moment; two reads could straddle a change
        // of minute.
        EXPECT_EQ(clock.reads, 1);
    }
}

TEST(TestInterval, WholeDayAndItsWrappedTwinHoldAtEveryMinute)
{
    for (std::uint16_t hour = 0; hour < 24; ++hour) {
        for (std::uint16_t minute = 0; minute < 60; ++minute) {
            FakeClock day(ClockTime{hour, minute});
            EXPECT_EQ(test_interval({0, 0}, {23, 59}, day), inside);
            FakeClock wrapped(ClockTime{hour, minute});
            // A wrapped interval leaves out both of its end minutes, and no minute lies after
            // 23:59 or before 00:00, so nothing remains inside.
            EXPECT_EQ(test_interval({23, 59}, {0, 0}, wrapped), outside);
        }
    }
}

TEST(TestInterval, EmptyIntervalDoesNotReadTheClock)
{
    FakeClock clock(ClockTime{12, 0});
    EXPECT_EQ(test_interval({12, 0}, {12, 0}, clock), IntervalVerdict::empty);
    EXPECT_EQ(clock.reads, 0);
}

}  // namespace
}  // namespace vorlix
