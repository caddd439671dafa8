#pragma once

#include <optional>

#include <ctime>

namespace vorlix::platform {

// The seconds since the epoch on the system's wall clock, read once; none
// when the clock cannot be read.
std::optional<std::time_t> wall_clock_seconds();

}  // namespace vorlix::platform
