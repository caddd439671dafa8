// The C library's own allocator, replaced for this short-lived program.
//
// Vorlix itself never allocates, but the C library does: at start-up, and in
// localtime_r for the TZ string and the zone file's tables. glibc's malloc
// spends thousands of instructions setting up its arenas for those few small
// blocks, which is a large share of the whole run. A process that lives for a
// millisecond needs no free list: blocks are cut from a static arena, or
// mapped past it, and never handed back.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/arena_malloc.h"

namespace {

using vorlix::malloc_arena_size;
constexpr std::size_t minimum_alignment = 16;

// Each block is preceded by its size, for realloc and malloc_usable_size.
struct alignas(minimum_alignment) BlockHeader {
    std::size_t size;
};

alignas(minimum_alignment) unsigned char arena[malloc_arena_size];
std::size_t arena_used = 0;

bool is_power_of_two(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

void* place(const unsigned char* base, std::size_t room, std::size_t& used, std::size_t size,
            std::size_t alignment)
{
    const auto start = reinterpret_cast<std::uintptr_t>(base) + used + sizeof(BlockHeader);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    const std::size_t end = aligned - reinterpret_cast<std::uintptr_t>(base) + size;
    if (end > room) return nullptr;
    used = end;
    reinterpret_cast<BlockHeader*>(aligned)[-1].size = size;
    return reinterpret_cast<void*>(aligned);
}

void* allocate(std::size_t size, std::size_t alignment)
{
    if (alignment < minimum_alignment) alignment = minimum_alignment;
    if (size > (SIZE_MAX >> 2) || alignment > (SIZE_MAX >> 2)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (void* block = place(arena, malloc_arena_size, arena_used, size, alignment)) return block;

    // Past the arena every block gets pages of its own.
    std::size_t mapped_size = size + alignment + sizeof(BlockHeader);
    void* pages = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (pages == MAP_FAILED) {
        errno = ENOMEM;
        return nullptr;
    }
    std::size_t used = 0;
    return place(static_cast<unsigned char*>(pages), mapped_size, used, size, alignment);
}

std::size_t block_size(void* block) { return static_cast<BlockHeader*>(block)[-1].size; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return allocate(size, minimum_alignment); }

void free(void* /*block*/) {}

void* calloc(std::size_t count, std::size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    // Blocks are never reused, and fresh arena and mapped memory is zero.
    return allocate(count * size, minimum_alignment);
}

void* realloc(void* block, std::size_t size)
{
    if (block == nullptr) return malloc(size);
    void* moved = malloc(size);
    if (moved == nullptr) return nullptr;
    const std::size_t old_size = block_size(block);
    std::memcpy(moved, block, old_size < size ? old_size : size);
    return moved;
}

void* memalign(std::size_t alignment, std::size_t size)
{
    if (!is_power_of_two(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return allocate(size, alignment);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    void* block = allocate(size, alignment);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(std::size_t size) { return allocate(size, static_cast<std::size_t>(getpagesize())); }

void* pvalloc(std::size_t size)
{
    const auto page = static_cast<std::size_t>(getpagesize());
    // Rounding a size this close to the top up to whole pages would wrap to
    // a small block.
    if (size > SIZE_MAX - (page - 1)) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate((size + page - 1) & ~(page - 1), page);
}

std::size_t malloc_usable_size(void* block) { return block == nullptr ? 0 : block_size(block); }

}  // extern "C"
