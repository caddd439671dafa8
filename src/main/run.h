#pragma once

#include <cstdint>
#include <string_view>

#include "main/arguments.h"
#include "main/line_output.h"
#include "timewindow/interval.h"

namespace vorlix {

// What a report of an unhandled error says of the program itself. Asked only
// when a report is made: finding the program's file costs system calls that
// a usual run should not pay for.
class ProgramImage {
public:
    // The name of the program's own file, without its directory.
    virtual std::string_view module_name() = 0;
    // The address as an offset from where the program was loaded.
    virtual std::uint32_t offset_of(const void* address) = 0;

protected:
    ProgramImage() = default;
    ProgramImage(const ProgramImage&) = default;
    ProgramImage& operator=(const ProgramImage&) = default;
    ~ProgramImage() = default;
};

// One whole run of Vorlix: checks the arguments, decides, writes the lines of
// the outcome (or the report of an unhandled error), writes what the buffer
// still holds and returns the exit code (errorlevel) the process ends with.
int run(const Arguments& arguments, Clock& clock, OutputSink& standard_output, ProgramImage& image);

}  // namespace vorlix
