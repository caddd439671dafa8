#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "timewindow/clock_time.h"

namespace vorlix {

// A time argument is read by position, not by its separator: the hour is the
// number in its first two bytes and the minute the number in its last two.
// "10:25", "1025" and "10.25" all mean 10:25, and "10:25:30" means 10:30.

// The first two bytes of the argument, or the whole of a shorter one.
std::string_view hour_piece(std::string_view argument);

// The last two bytes of the argument, or the whole of a shorter one.
std::string_view minute_piece(std::string_view argument);

// Reads a whole piece as a signed 32-bit integer: leading spaces, then either
// an optional sign and decimal digits, or a hexadecimal marker ("$", "x", "X",
// or a leading "0x"/"0X") and hexadecimal digits, and nothing after them.
// Returns nothing when the piece is not such a number.
std::optional<std::int32_t> convert_piece(std::string_view piece);

// Both time arguments decoded, or the first piece that failed to convert.
struct DecodedTimes {
    ClockTime time1;
    ClockTime time2;
    bool failed = false;
    std::string_view failing_piece;  // a view into the argument it was cut from
};

// Decodes hour and minute of time1, then hour and minute of time2, stopping at
// the first piece that is not a number.
DecodedTimes decode_time_arguments(std::string_view time1, std::string_view time2);

}  // namespace vorlix
