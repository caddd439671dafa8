#pragma once

#include <array>
#include <string_view>

namespace vorlix {

// The lines that "Vorlix /?" writes, in order.
//
// Scripts and people compare against this text byte for byte, so it stays
// exactly as it stands, slips of wording included. The blank-looking
// separator lines hold one space, so the screen has no empty line.
inline constexpr std::array<std::string_view, 15> help_screen = {
    "Vorlix utility (win32 console application)",
    "Syntax:",
    "Vorlix time1 time2",
    "time1\t - begin of time interval",
    "time2\t - end of time interval",
    " ",
    "Sample:",
    "Vorlix 10:25 15:40",
    " ",
    "time1 can be grown than time2.",
    " ",
    "Check current time and and retuns folowed errorlevels:",
    "3 - is specified parameters is incorrect,",
    "2 - if current time is not between specified,",
    "0 - if current time is between specified.",
};

}  // namespace vorlix
