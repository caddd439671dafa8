#pragma once

#include "timewindow/interval.h"

// A clock set by the test, which counts how often it was read.
class FakeClock final : public Clock {
public:
    explicit FakeClock(ClockTime time = {12, 0}) : time_(time) {}

    ClockTime now() override
    {
        ++reads;
        return time_;
    }

    int reads = 0;

private:
    ClockTime time_;
};
