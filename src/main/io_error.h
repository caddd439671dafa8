#pragma once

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

// A write that can go no further: the medium has no room left.
inline constexpr IoError disk_full_error{101, false};
