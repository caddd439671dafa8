/*
 * Reduces either form of command line to a count and the first two arguments; further ones are
 * counted but their text is not kept. The results are views, into the list's strings or into the
 * caller's ArgumentWords, so that storage must outlive them.
 */
#include "main/arguments.h"

namespace vorlix {

Arguments arguments_from_list(std::span<const char* const> list)
{
    Arguments arguments;
    for (std::size_t index = 1; index < list.size(); ++index) {
        const char* const entry = list[index];
        // A list of name, "", "10:25", "15:40" gives count 2, with "10:25" as first.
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

Arguments program_arguments(const char* whole_command_line, std::span<const char* const> list,
                            ArgumentWords& words)
{
    // A line that is empty but not null is still split, and gives no arguments.
    if (whole_command_line != nullptr) return arguments_from_command_line(whole_command_line, words);
    return arguments_from_list(list);
}

}  // namespace vorlix
