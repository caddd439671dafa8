#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "command_line.h"
#include "../timewindow/interval.h"

// What the front end needs of the command line: how many arguments there
// are, and the first two of them (time1 and time2, or "/?").
struct Arguments {
    std::size_t count = 0;
    std::string_view first;
    std::string_view second;
};

// The arguments of an argv-style list, the program's name not counted.
// Empty entries are not arguments.
Arguments arguments_from_list(std::span<const char* const> list);

// Where a first and second word can be kept while the rest are counted.
struct ArgumentWords {
    CommandLineWords::Word first;
    CommandLineWords::Word second;
    CommandLineWords::Word other;
};

// The arguments of a whole command line: its words less the first, which is
// the program's own name. The texts of the first two are kept in words.
Arguments arguments_from_command_line(std::string_view line, ArgumentWords& words);

enum class Outcome {
    usage_error,       // wrong argument count, or a single argument other than "/?"
    help,              // the single argument "/?"
    conversion_error,  // a piece of time1 or time2 is not a number
    empty_interval,    // time1 and time2 are the same time
    inside,
    outside,
    clock_error,       // the local time could not be read
};

struct Decision {
    Outcome outcome = Outcome::usage_error;
    std::string_view failing_piece;  // set for a conversion error
};

// Checks the arguments, decodes time1 and time2, and tests the interval. The
// clock is read only when both times are decoded and the interval is not empty.
Decision decide(const Arguments& arguments, Clock& clock);

// The exit code (errorlevel) that ends a run with this outcome.
int errorlevel(Outcome outcome);

// The fixed lines that a run with this outcome writes. The report of a
// conversion error is made by the fault report instead.
std::span<const std::string_view> outcome_lines(Outcome outcome);
