/*
 * Takes a run from its raw arguments to its exit code and fixed lines. Either arguments function
 * yields a count and two views, decide() turns these into an outcome, and errorlevel() and
 * outcome_lines() map that outcome without further state. The views are passed along uncopied, so
 * the list or the ArgumentWords behind them must last until the decision has been used.
 */
#include "front_end.h"

#include <array>

#include "../timewindow/time_argument.h"
#include "help_screen.h"

namespace {

constexpr std::string_view help_argument = "/?";

constexpr std::array<std::string_view, 2> usage_error_lines = {
    "Error in command string: Invalid parameters count",
    "Type \"Vorlix /?\" for more information",
};

constexpr std::array<std::string_view, 2> empty_interval_lines = {
    "Error in command string: Time inteval is incorrect",
    "Type \"Vorlix /?\" for more information",
};

constexpr std::array<std::string_view, 1> outside_lines = {
    "Time is not in interval",
};

}  // namespace

Arguments arguments_from_list(std::span<const char* const> list)
{
    Arguments arguments;
    // Entry 0 is the program's name. An empty list and a list with the name alone both give count
    // 0.
    for (std::size_t index = 1; index < list.size(); ++index) {
        const char* const entry = list[index];
        // Skipped entries do not advance the count, so first and second take the first two entries
        // that have text.
        if (entry == nullptr || entry[0] == '\0') continue;
        if (arguments.count == 0) arguments.first = entry;
        if (arguments.count == 1) arguments.second = entry;
        ++arguments.count;
    }
    return arguments;
}

Arguments arguments_from_command_line(std::string_view line, ArgumentWords& words)
{
    Arguments arguments;
    CommandLineWords split(line);
    // The name goes into other, which later serves as scratch space for surplus words. Only first
    // and second must keep their contents, as the result points into them.
    if (!split.next(words.other)) return arguments;  // the program's own name
    if (!split.next(words.first)) return arguments;
    arguments.first = words.first.text();
    arguments.count = 1;
    if (!split.next(words.second)) return arguments;
    arguments.second = words.second.text();
    arguments.count = 2;
    while (split.next(words.other)) ++arguments.count;
    return arguments;
}

Decision decide(const Arguments& arguments, Clock& clock)
{
    if (arguments.count == 1 && arguments.first == help_argument) return {Outcome::help, {}};
    // Three or more arguments stop here, before any is decoded, so a surplus is a usage error even
    // when the first two are valid times.
    if (arguments.count != 2) return {Outcome::usage_error, {}};

    const DecodedTimes times = decode_time_arguments(arguments.first, arguments.second);
    if (times.failed) return {Outcome::conversion_error, times.failing_piece};

    // Both times are known to be numbers here; a failed decoding has already returned.
    switch (test_interval(times.time1, times.time2, clock)) {
    case IntervalVerdict::empty:
        return {Outcome::empty_interval, {}};
    case IntervalVerdict::inside:
        return {Outcome::inside, {}};
    case IntervalVerdict::clock_unreadable:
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
        return 0;
    case Outcome::conversion_error:
    case Outcome::clock_error:
        return 1;
    case Outcome::outside:
        return 2;
    case Outcome::usage_error:
    case Outcome::help:
    case Outcome::empty_interval:
        // Help shares code 3 with the command line errors, so a script cannot mistake it for a
        // tested interval.
        break;
    }
    return 3;
}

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
    case Outcome::inside:
        // These outcomes have no fixed lines and give an empty span, so a caller can loop over the
        // result without a special case.
        break;
    }
    return {};
}
