#pragma once

#include <optional>
#include <string_view>

#include "timewindow/clock_time.h"

namespace vorlix {

// The wall clock, handed in so that the interval test reads it only once it
// has got that far, and so that a test can set the time and see whether it
// was read at all.
class Clock {
public:
    // The current local hour (0 to 23) and minute (0 to 59), seconds
    // dropped; nothing when the clock cannot be read.
    virtual std::optional<ClockTime> now() = 0;

    // After a reading that gave nothing: the time zone it was asked for, when
    // that names no zone the system knows; empty when the clock itself failed.
    [[nodiscard]] virtual std::string_view unknown_zone() const { return {}; }

protected:
    Clock() = default;
    Clock(const Clock&) = default;
    Clock& operator=(const Clock&) = default;
    ~Clock() = default;
};

enum class IntervalVerdict {
    empty,    // time1 and time2 are the same: there is no interval to test
    inside,
    outside,
    clock_unreadable,  // the current time could not be read, so there is no answer
};

// True when the interval from start to end runs past midnight.
constexpr bool wraps(ClockTime start, ClockTime end) { return end < start; }

// Whether now lies in the interval. Without a wrap both end minutes belong to
// it; with a wrap neither does, so "22:00 06:00" is outside at 22:00 and at
// 06:00 and inside from 22:01 to 05:59.
constexpr bool is_inside(ClockTime start, ClockTime end, ClockTime now)
{
    if (wraps(start, end)) return now > start || now < end;
    return start <= now && now <= end;
}

// Rejects an empty interval without looking at the clock, otherwise reads
// the clock once and tells whether the current time is inside. A clock that
// cannot be read gives no answer rather than one for a made-up time.
IntervalVerdict test_interval(ClockTime start, ClockTime end, Clock& clock);

}  // namespace vorlix
