#pragma once

#include <optional>

#include "timewindow/interval.h"

namespace vorlix {

// A clock set by the test, which counts how often it was read. Set to
// nothing, it is a clock that cannot be read.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::optional<ClockTime> time = ClockTime{12, 0}) : time_(time) {}

    std::optional<ClockTime> now() override
    {
        ++reads;
        return time_;
    }

    int reads = 0;

private:
    std::optional<ClockTime> time_;
};

}  // namespace vorlix
