/*
 * Turns two clock times and at most one clock reading into a verdict; equal ends go first, as
 * is_inside would accept that one minute.
 */
#include "timewindow/interval.h"

namespace vorlix {

IntervalVerdict test_interval(ClockTime start, ClockTime end, Clock& clock)
{
    if (start == end) return IntervalVerdict::empty;
    const std::optional<ClockTime> now = clock.now();
    if (!now) return IntervalVerdict::clock_unreadable;
    return is_inside(start, end, *now) ? IntervalVerdict::inside : IntervalVerdict::outside;
}

}  // namespace vorlix
