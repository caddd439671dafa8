#pragma once

#include "platform/io_error.h"

namespace vorlix::platform {

// A POSIX errno value in the report's terms. Where the system's number means
// what one of the report's messages says (ENOSPC, "Disk full"), it becomes
// that message's code; any other number is shown as it is, since the same
// number means something else to the report (EIO is 5, which the report
// would call "File access denied").
IoError io_error_from_errno(int error_number);

}  // namespace vorlix::platform
