#pragma once

namespace vorlix {

// Why a write to standard output failed, in the terms the report uses. The
// report names a failure by the codes Windows gives its errors (2 "File not
// found", 5 "File access denied", 101 "Disk full", ...); a system whose
// numbers mean other things translates what it can into these codes and
// hands over the rest as plain numbers, shown as "I/O error N".
struct IoError {
    int code = 0;          // 0: nothing failed
    bool unnamed = false;  // a plain number: never looked up in the table of messages

    [[nodiscard]] constexpr bool failed() const { return code != 0; }
};

// The failures that the report has words for.
inline constexpr IoError file_not_found_error{2, false};
inline constexpr IoError invalid_filename_error{3, false};
inline constexpr IoError too_many_open_files_error{4, false};
inline constexpr IoError file_access_denied_error{5, false};
inline constexpr IoError read_beyond_end_of_file_error{100, false};
// A write that can go no further: the medium has no room left.
inline constexpr IoError disk_full_error{101, false};
inline constexpr IoError invalid_numeric_input_error{106, false};

}  // namespace vorlix
