#include "interval.h"

IntervalVerdict test_interval(ClockTime start, ClockTime end, Clock& clock)
{
    if (start == end) return IntervalVerdict::empty;
    return is_inside(start, end, clock.now()) ? IntervalVerdict::inside
                                              : IntervalVerdict::outside;
}
