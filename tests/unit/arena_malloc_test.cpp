#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <unistd.h>

#include "platform/arena_malloc.h"

// This test program is linked with the program's own allocator, so these
// calls reach it.
namespace {

// Sizes the compiler cannot see, so that it does not reject the calls.
std::size_t unknown(std::size_t size)
{
    volatile std::size_t hidden = size;
    return hidden;
}

// Grows a block to more than the whole arena holds, and adds up the bytes
// it kept.
int grown_past_the_arena(unsigned char* block, std::size_t size)
{
    const std::size_t larger = unknown(vorlix::malloc_arena_size + 1);
    auto* grown = static_cast<unsigned char*>(std::realloc(block, larger));
    if (grown == nullptr) return -1;
    grown[larger - 1] = 1;  // the whole of it is there to be written
    int sum = 0;
    for (std::size_t index = 0; index < size; ++index) sum += grown[index];
    return sum;
}

TEST(Allocator, SizesThatCannotBeMetFailWithEnomem)
{
    const auto page = static_cast<std::size_t>(getpagesize());
    const std::size_t sizes[] = {unknown(SIZE_MAX), unknown(SIZE_MAX - page + 2), unknown(SIZE_MAX / 2)};
    for (const std::size_t size : sizes) {
        errno = 0;
        EXPECT_EQ(pvalloc(size), nullptr) << size;
        EXPECT_EQ(errno, ENOMEM) << size;
        errno = 0;
        EXPECT_EQ(std::malloc(size), nullptr) << size;
        EXPECT_EQ(errno, ENOMEM) << size;
    }
    errno = 0;
    EXPECT_EQ(std::calloc(unknown(SIZE_MAX / 2), 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(Allocator, BlocksAreAlignedAndKeepTheirBytes)
{
    const auto page = static_cast<std::size_t>(getpagesize());
    void* paged = pvalloc(1);
    ASSERT_NE(paged, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(paged) % page, 0u);
    EXPECT_GE(malloc_usable_size(paged), page);

    auto* bytes = static_cast<unsigned char*>(std::malloc(3));
    ASSERT_NE(bytes, nullptr);
    bytes[0] = 1;
    bytes[1] = 2;
    bytes[2] = 3;
    EXPECT_EQ(grown_past_the_arena(bytes, 3), 6);
}

TEST(Allocator, BlocksPastTheArenaAreWholeAndAligned)
{
    // However full the arena is, a block larger than all of it must come
    // from pages of its own, and hold every byte it was asked for.
    const std::size_t size = unknown(vorlix::malloc_arena_size + 1);
    for (const std::size_t alignment : {std::size_t{16}, std::size_t{4096}}) {
        auto* block = static_cast<unsigned char*>(aligned_alloc(alignment, size));
        ASSERT_NE(block, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        EXPECT_EQ(malloc_usable_size(block), size);
        std::memset(block, 0xA5, size);
        EXPECT_EQ(block[size - 1], 0xA5);
    }
}

}  // namespace
