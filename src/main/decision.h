#pragma once

#include <span>
#include <string_view>

#include "main/arguments.h"
#include "timewindow/interval.h"

namespace vorlix {

enum class Outcome {
    usage_error,       // wrong argument count, or a single argument other than "/?"
    help,              // the single argument "/?"
    conversion_error,  // a piece of time1 or time2 is not a number
    empty_interval,    // time1 and time2 are the same time
    inside,
    outside,
    clock_error,       // the local time could not be read
    unknown_zone,      // the time zone asked for names no zone the system knows
};

struct Decision {
    Outcome outcome = Outcome::usage_error;
    // What the report names: the failing piece of a conversion error, or
    // the unknown zone.
    std::string_view reported_text;
};

// Checks the arguments, decodes time1 and time2, and tests the interval. The
// clock is read only when both times are decoded and the interval is not empty.
Decision decide(const Arguments& arguments, Clock& clock);

// The exit codes (errorlevels) a run ends with.
namespace errorlevels {
inline constexpr int inside = 0;
inline constexpr int unhandled_error = 1;   // a report was made, or should have been
inline constexpr int outside = 2;
inline constexpr int bad_command_line = 3;  // usage error, help screen, empty interval
}  // namespace errorlevels

// The errorlevel that ends a run with this outcome.
int errorlevel(Outcome outcome);

// The fixed lines that a run with this outcome writes. The report of a
// conversion or clock error, or of an unknown zone, is made by the fault
// report instead.
std::span<const std::string_view> outcome_lines(Outcome outcome);

}  // namespace vorlix
