#pragma once

#include <array>
#include <string_view>

// The lines that "Vorlix /?" writes, in order.
extern const std::array<std::string_view, 15> help_screen;
