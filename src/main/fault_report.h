#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/line_output.h"
#include "platform/io_error.h"

namespace vorlix {

// An error that nothing in the program handles. It ends the run with
// errorlevel 1 after one report on standard output:
//
//   Exception EConvertError in module Vorlix at 00001A2B.<LF>
//   '9:' is not a valid integer value.<CR><LF>
struct Fault {
    std::string_view category;  // "EConvertError", "EInOutError" or "EClockError"
    std::string_view module;    // the program's file name, without its directory
    std::uint32_t location = 0; // where it failed, as an offset from the load address
    std::string_view message;
};

// Room for any message this program makes: the pieces it names are two
// bytes, and of a time zone it shows the first zone_shown bytes.
class FaultMessage {
public:
    static constexpr std::size_t capacity = 96;
    static constexpr std::size_t zone_shown = 48;

    // The message of a time piece that is not a number.
    static FaultMessage conversion_error(std::string_view piece);
    // The message of a failed write: the words the table has for its code,
    // or "I/O error N".
    static FaultMessage io_error(IoError error);
    // The message of a clock that could not be read.
    static FaultMessage clock_error();
    // The message of a time zone that names no zone the system knows, as TZ
    // gave it: a control byte shows as "?", and a long name is cut short
    // with "...", so that no value can change the report's lines.
    static FaultMessage unknown_zone(std::string_view zone);

    [[nodiscard]] std::string_view text() const { return {bytes_, length_}; }

private:
    void append(std::string_view text);

    char bytes_[capacity] = {};
    std::size_t length_ = 0;
};

inline constexpr std::string_view conversion_error_category = "EConvertError";
inline constexpr std::string_view io_error_category = "EInOutError";
inline constexpr std::string_view clock_error_category = "EClockError";

// Writes the report as one line; returns what LineOutput::write_line returns.
IoError write_fault_report(LineOutput& output, const Fault& fault);

}  // namespace vorlix
