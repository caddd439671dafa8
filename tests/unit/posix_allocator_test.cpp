#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <unistd.h>

// This test program is linked with the program's own allocator, so these
// calls reach it.
namespace {

// Sizes the compiler cannot see, so that it does not reject the calls.
std::size_t unknown(std::size_t size)
{
    volatile std::size_t hidden = size;
    return hidden;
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
    auto* grown = static_cast<unsigned char*>(std::realloc(bytes, 100000));  // past the arena
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0] + grown[1] + grown[2], 6);
}

}  // namespace
