// The wall clock on Linux, read by a system call of its own rather than
// through the vDSO. A C library reaches the vDSO's clock by looking up its
// symbols first, which a process that reads the clock once pays for whole:
// under a virtual machine's clock, a fifth of what starting the process
// costs (doc/performance.md), where the system call costs next to nothing.

#include "platform/wall_clock.h"

#include <cstdint>

#include <sys/syscall.h>
#include <unistd.h>

namespace vorlix::platform {
namespace {

// The kernel's timespec with 64-bit seconds. 32-bit systems read it with
// clock_gettime64; 64-bit ones, whose clock_gettime it is, have no such call.
struct KernelTime {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

#ifdef SYS_clock_gettime64
constexpr long clock_call = SYS_clock_gettime64;
#else
static_assert(sizeof(long) == sizeof(std::int64_t), "a 32-bit Linux reads 64-bit seconds with clock_gettime64");
constexpr long clock_call = SYS_clock_gettime;
#endif

}  // namespace

std::optional<std::time_t> wall_clock_seconds()
{
    KernelTime now{};
    if (syscall(clock_call, CLOCK_REALTIME, &now) == 0) return static_cast<std::time_t>(now.seconds);
    // A kernel older than the call (clock_gettime64 came with Linux 5.1).
    const std::time_t seconds = std::time(nullptr);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return seconds;
}

}  // namespace vorlix::platform
