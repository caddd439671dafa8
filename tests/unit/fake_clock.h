#pragma once

#include <optional>
#include <string_view>

#include "timewindow/interval.h"

namespace vorlix {

// A clock set by the test, which counts how often it was read. Set to
// nothing, it is a clock that cannot be read, or with a zone, one asked for
// a zone that the system does not know.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::optional<ClockTime> time = ClockTime{12, 0}, std::string_view unknown_zone = {})
        : time_(time), unknown_zone_(unknown_zone)
    {
    }

    std::optional<ClockTime> now() override
    {
        ++reads;
        return time_;
    }

    [[nodiscard]] std::string_view unknown_zone() const override { return unknown_zone_; }

    int reads = 0;

private:
    std::optional<ClockTime> time_;
    std::string_view unknown_zone_;
};

}  // namespace vorlix
