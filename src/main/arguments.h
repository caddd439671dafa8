#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "main/command_line.h"

namespace vorlix {

// What the run needs of the command line: how many arguments there are, and
// the first two of them (time1 and time2, or "/?").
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

// The arguments as the system hands them over: split from its whole command
// line where it gives one (Windows), else taken from the list main() got.
Arguments program_arguments(const char* whole_command_line, std::span<const char* const> list,
                            ArgumentWords& words);

}  // namespace vorlix
