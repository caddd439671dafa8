#pragma once

#include <cstddef>

namespace vorlix {

// The C library's malloc, replaced for a static program that lives for a
// millisecond: blocks are cut from a static arena of this many bytes, or get
// pages of their own past it, and are never handed back.
inline constexpr std::size_t malloc_arena_size = std::size_t{256} * 1024;

}  // namespace vorlix
