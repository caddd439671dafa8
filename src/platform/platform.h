#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/io_error.h"

// What Vorlix needs from the operating system, in its own words. Each
// platform has one file that implements this, chosen by the build; nothing
// here names a system type.
namespace vorlix::platform {

// Called first, with what main() was given.
void start(int argc, char** argv);

// The whole command line as one string, where the system hands it over that
// way (Windows); nullptr where the arguments arrive already split.
const char* whole_command_line();

struct LocalTime {
    unsigned hour;    // 0 to 23
    unsigned minute;  // 0 to 59
};

// What asking for the local time gave: the time, or nothing when the system
// cannot tell it; and then, when the zone asked for names no zone the system
// knows, what it was asked for.
struct LocalTimeReading {
    std::optional<LocalTime> time;
    std::string_view unknown_zone;
};

// The current local wall-clock time, under the system's time zone.
LocalTimeReading local_time();

// Learns what standard output is and sets up what writing to it needs.
// Called once, before the first write_output().
void prepare_output();

// Whether standard output is a console (a character device), as
// prepare_output() found it.
bool output_is_console();

// Writes all the bytes to standard output; returns why it failed, if it did.
IoError write_output(std::string_view bytes);

// The name of the program's own file, without its directory.
std::string_view module_name();

// The address as an offset from where the program was loaded.
std::uint32_t module_offset(const void* address);

// Ends the process with the exit code, running nothing else.
[[noreturn]] void end_process(int exit_code);

}  // namespace vorlix::platform
