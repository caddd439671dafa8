/*
 * Turns the arguments into one outcome, and an outcome into an exit code and fixed lines. decide()
 * runs its checks in order, and the first one that fails settles the outcome before the clock is
 * involved. errorlevel() and outcome_lines() depend on the outcome alone, so a new outcome needs a
 * place in both.
 */
#include "main/decision.h"

#include <array>

#include "main/help_screen.h"
#include "timewindow/time_argument.h"

namespace vorlix {
namespace {

constexpr std::string_view help_argument = "/?";

// Every error in the command line is followed by the same pointer to help.
constexpr std::string_view more_information = "Type \"Vorlix /?\" for more information";

constexpr std::array<std::string_view, 2> usage_error_lines = {
    "Error in command string: Invalid parameters count",
    more_information,
};

constexpr std::array<std::string_view, 2> empty_interval_lines = {
    "Error in command string: Time inteval is incorrect",
    more_information,
};

constexpr std::array<std::string_view, 1> outside_lines = {
    "Time is not in interval",
};

}  // namespace

Decision decide(const Arguments& arguments, Clock& clock)
{
    // This must precede the count test, which would make a lone "/?" a usage error. Beside a
    // second argument, "/?" is decoded as a time and ends as a conversion error.
    if (arguments.count == 1 && arguments.first == help_argument) return {Outcome::help, {}};
    if (arguments.count != 2) return {Outcome::usage_error, {}};

    const DecodedTimes times = decode_time_arguments(arguments.first, arguments.second);
    // The failing piece is a view into the argument's own text, which must therefore live until
    // the report is written.
    if (times.failed) return {Outcome::conversion_error, times.failing_piece};

    switch (test_interval(times.time1, times.time2, clock)) {
    case IntervalVerdict::empty:
        return {Outcome::empty_interval, {}};
    case IntervalVerdict::inside:
        return {Outcome::inside, {}};
    case IntervalVerdict::clock_unreadable:
        // The verdict says only that no time could be had. A non-empty zone name from the clock
        // narrows the cause, and is asked for after test_interval() has used the clock.
        if (const std::string_view zone = clock.unknown_zone(); !zone.empty()) {
            return {Outcome::unknown_zone, zone};
        }
        return {Outcome::clock_error, {}};
    case IntervalVerdict::outside:
        break;
    }
    return {Outcome::outside, {}};
}

int errorlevel(Outcome outcome)
{
    switch (outcome) {
    case Outcome::inside:
        return errorlevels::inside;
    case Outcome::conversion_error:
    case Outcome::clock_error:
    case Outcome::unknown_zone:
        return errorlevels::unhandled_error;
    case Outcome::outside:
        return errorlevels::outside;
    case Outcome::usage_error:
    case Outcome::help:
    case Outcome::empty_interval:
        break;
    }
    return errorlevels::bad_command_line;
}

// The spans refer to constant arrays with static storage, so a caller may keep them.
std::span<const std::string_view> outcome_lines(Outcome outcome)
{
    switch (outcome) {
    case Outcome::usage_error:
        return usage_error_lines;
    case Outcome::help:
        return help_screen;
    case Outcome::empty_interval:
        return empty_interval_lines;
    case Outcome::outside:
        return outside_lines;
    case Outcome::conversion_error:
    case Outcome::clock_error:
    case Outcome::unknown_zone:
    case Outcome::inside:
        break;
    }
    return {};
}

}  // namespace vorlix
