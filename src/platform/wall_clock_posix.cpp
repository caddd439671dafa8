// The wall clock on POSIX systems other than Linux, through the C library.

#include "platform/wall_clock.h"

namespace vorlix::platform {

std::optional<std::time_t> wall_clock_seconds()
{
    const std::time_t seconds = std::time(nullptr);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return seconds;
}

}  // namespace vorlix::platform
