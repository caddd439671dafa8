#pragma once

#include <compare>
#include <cstdint>

namespace vorlix {

// A time of day as the command line writes it: an hour and a minute, each a
// plain unsigned 16-bit number. Nothing limits the range: "24:00" is hour 24
// and "12:75" is minute 75, and they compare as the numbers they are.
//
// Two clock times are ordered hours first, minutes only between equal hours,
// so 09:59 < 10:00 < 10:01.
struct ClockTime {
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;

    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
    friend constexpr auto operator<=>(const ClockTime&, const ClockTime&) = default;
};

}  // namespace vorlix
